// A QR code drawn as SVG squares from the code's module matrix (no canvas, so it renders the same
// in every web view and in tests).
import { useMemo } from 'react';
import { create as createQrCode } from 'qrcode';

export interface QrCodeProps {
  text: string;
  /** Width and height in pixels. */
  size: number;
  /** Plain-text name of the picture. */
  label?: string;
}

/** The dark modules as [row, column] pairs and the matrix width; null when the text cannot be encoded. */
export function qrModules(text: string): { size: number; dark: Array<[number, number]> } | null {
  try {
    const code = createQrCode(text, { errorCorrectionLevel: 'M' });
    const n = code.modules.size;
    const dark: Array<[number, number]> = [];
    for (let row = 0; row < n; row += 1)
      for (let col = 0; col < n; col += 1) if (code.modules.get(row, col)) dark.push([row, col]);
    return { size: n, dark };
  } catch {
    return null;
  }
}

const QUIET = 2; // modules of white border inside the picture

export function QrCode({ text, size, label }: QrCodeProps) {
  const modules = useMemo(() => qrModules(text), [text]);
  if (!modules) return null;
  const span = modules.size + QUIET * 2;
  // One path of unit squares keeps the element count small.
  const d = modules.dark.map(([row, col]) => `M${col + QUIET} ${row + QUIET}h1v1h-1z`).join('');
  return (
    <svg
      className="q-phone-qr"
      width={size}
      height={size}
      viewBox={`0 0 ${span} ${span}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label={label ?? text}
      data-qr-text={text}
      data-qr-modules={modules.size}
    >
      <rect width={span} height={span} fill="#ffffff" />
      <path d={d} fill="#111111" />
    </svg>
  );
}
