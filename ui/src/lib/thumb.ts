// Thumbnails of what the poster and grid routes serve. A shot grid is laid
// out by the indexer 4 frames across and 5 down, each frame 320 pixels wide
// and of even height (ffmpeg's scale=320:-2), filled from the top left in
// time order with the rest left black; a single still is never 1280 wide.

export const GRID_COLS = 4;
export const GRID_ROWS = 5;
export const GRID_FRAME_WIDTH = 320;

export interface GridCell { width: number; height: number }

// The first cell of a shot grid of this natural size, or null when the
// image is a single still.
export function gridCell(width: number, height: number): GridCell | null {
  if (width !== GRID_COLS * GRID_FRAME_WIDTH || height <= 0 || height % GRID_ROWS !== 0) return null;
  const cell = height / GRID_ROWS;
  return cell % 2 === 0 ? { width: GRID_FRAME_WIDTH, height: cell } : null;
}
