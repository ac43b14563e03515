// Copying the previewed image: as a file where the platform can, else as image data, and the
// toast says which.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { installFakeShell, type FakeShell } from '../shared/shell/testing';
import { copyPreviewImage } from './previewState';
import { selectionTexts } from './selectionStrings';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell({ label: 'main' });
});
afterEach(() => {
  shell.uninstall();
});

describe('copying the previewed image', () => {
  it.each([
    ['goes as a file', null, selectionTexts.imageCopied, 0],
    ['goes as image data, said so, where files cannot be copied', '{"code":"UNSUPPORTED_PLATFORM","feature":"native_file_clipboard","platform":"linux"}', '当前平台暂不支持此功能：复制文件，已复制图片数据', 1],
    ['goes as image data after another failure', 'clipboard busy', selectionTexts.imageCopied, 1],
  ])('a local image %s', async (_case, fileError, toast, imageCopies) => {
    if (fileError === null) shell.handle('copy_files_to_clipboard', null);
    else shell.reject('copy_files_to_clipboard', fileError);
    shell.handle('copy_image', null);
    expect(await copyPreviewImage('/home/u/a.png', async () => 'data:image/png;base64,AAAA')).toBe(toast);
    expect(shell.callsTo('copy_files_to_clipboard')[0]!.args).toEqual({ paths: ['/home/u/a.png'] });
    expect(shell.callsTo('copy_image')).toHaveLength(imageCopies);
  });

  it('copies a file whose name is not UTF-8 as that file', async () => {
    shell.handle('copy_files_to_clipboard', null);
    expect(await copyPreviewImage('file:///home/u/caf%E9.png')).toBe(selectionTexts.imageCopied);
    expect(shell.callsTo('copy_files_to_clipboard')[0]!.args).toEqual({ paths: ['file:///home/u/caf%E9.png'] });
  });
});
