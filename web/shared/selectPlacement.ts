// Where a RoundedSelect menu opens: below, above or to the left of its button, kept on screen.

export type MenuPlacement = 'auto' | 'left';
export type MenuDirection = 'down' | 'up' | 'left';

export interface ButtonBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PlacementInput {
  button: ButtonBox;
  optionCount: number;
  viewport: { width: number; height: number };
  menuScale?: number;
  menuMinWidth?: number;
  placement?: MenuPlacement;
}

export interface MenuLayout {
  direction: MenuDirection;
  scale: number;
  left: number;
  top?: number;
  bottom?: number;
  width?: number;
  minWidth?: number;
  maxHeight: number;
  transformOrigin: string;
}

const MAX_MENU_HEIGHT = 380;
const MARGIN = 8;

export function computeMenuLayout(input: PlacementInput): MenuLayout {
  const { button, optionCount, viewport } = input;
  const scale = Math.max(0.05, input.menuScale || 1);
  const width = Math.max(input.menuMinWidth || 0, button.width / scale);
  const height = Math.min(MAX_MENU_HEIGHT, Math.max(56, 52 * optionCount + 14)) * scale;
  const buttonBottom = button.top + button.height;

  if (input.placement === 'left') {
    const centre = button.top + button.height / 2;
    return {
      direction: 'left',
      scale,
      left: Math.max(MARGIN, button.left - width * scale - MARGIN * scale),
      top: Math.min(
        Math.max(MARGIN, centre - height / 2),
        Math.max(MARGIN, viewport.height - height - MARGIN),
      ),
      width,
      maxHeight: Math.min(MAX_MENU_HEIGHT, (viewport.height - 16) / scale),
      transformOrigin: 'right center',
    };
  }

  const left = Math.min(
    Math.max(MARGIN, button.left),
    Math.max(MARGIN, viewport.width - width * scale - MARGIN),
  );
  const roomBelow = viewport.height - buttonBottom - MARGIN * scale;
  const roomAbove = button.top - MARGIN * scale;
  if (roomBelow < height && roomAbove > roomBelow) {
    return {
      direction: 'up',
      scale,
      left,
      bottom: Math.max(MARGIN, viewport.height - button.top + 6 * scale),
      minWidth: width,
      maxHeight: Math.min(MAX_MENU_HEIGHT, (button.top - 14) / scale),
      transformOrigin: 'bottom left',
    };
  }
  return {
    direction: 'down',
    scale,
    left,
    top: Math.min(viewport.height - MARGIN, buttonBottom + 6 * scale),
    minWidth: width,
    maxHeight: Math.min(MAX_MENU_HEIGHT, (viewport.height - buttonBottom - 14) / scale),
    transformOrigin: 'top left',
  };
}
