import { resolve } from 'node:path';
import { defineConfig, type HtmlTagDescriptor, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

const root = import.meta.dirname;

/**
 * index.html fetches the main window's page module (and its stylesheet) while the document loads,
 * without running it: the main window has it at once instead of after the router asked for it,
 * and the edge and snip windows, which never import it, only fetch it.
 */
function preloadMainWindowPage(): Plugin {
  return {
    name: 'preload-main-window-page',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith('/index.html')) return undefined;
        const chunks = Object.values(ctx.bundle).filter((c) => c.type === 'chunk');
        const page = chunks.find((c) => c.facadeModuleId?.endsWith('/app/mainPage.tsx'));
        if (!page) throw new Error('no chunk for the main window page');
        const tags: HtmlTagDescriptor[] = [];
        for (const file of [page.fileName, ...page.imports]) {
          if (html.includes(`/${file}"`)) continue;
          tags.push({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` }, injectTo: 'head' });
        }
        for (const css of page.viteMetadata?.importedCss ?? []) {
          tags.push({ tag: 'link', attrs: { rel: 'preload', as: 'style', crossorigin: true, href: `/${css}` }, injectTo: 'head' });
        }
        return tags;
      },
    },
  };
}

// Two entry documents served from the application's own origin at its root.
export default defineConfig({
  root,
  base: '/',
  plugins: [react(), preloadMainWindowPage()],
  build: {
    outDir: resolve(root, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    rollupOptions: {
      input: {
        index: resolve(root, 'index.html'),
        note: resolve(root, 'note.html'),
      },
      output: {
        // One shared module for every page: React, the shell bridge and web/shared.
        manualChunks(id) {
          // three.js stays with the 3D viewport, which loads only when a 3D node is selected.
          if (id.includes('/node_modules/three/')) return undefined;
          if (id.includes('/node_modules/') || id.includes('/web/shared/')) return 'shared';
          return undefined;
        },
      },
    },
  },
});
