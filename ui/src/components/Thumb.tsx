// A video's picture in a thumbnail box (.tv-thumb or .tv-thumb-sm). A
// single still covers the box; of a shot grid only the first cell does: a
// short video fills just the grid's first cells, and the middle that
// covering the whole grid would show is black.
import { useState, type CSSProperties } from "react";
import { GRID_COLS, gridCell, type GridCell } from "../lib/thumb.ts";

export default function Thumb({ src, className = "tv-thumb-sm" }: { src: string; className?: string }) {
  // Known only once the image has loaded, and only for the source it came from.
  const [grid, setGrid] = useState<{ src: string; cell: GridCell } | null>(null);
  const cell = grid?.src === src ? grid.cell : null;
  const place = cell ? ({ "--tv-cell-aspect": cell.width / cell.height, "--tv-grid-cols": GRID_COLS } as CSSProperties) : undefined;
  return (
    <span className={`${className} tv-thumb-box`}>
      <img alt="" loading="lazy" src={src} className={cell ? "tv-thumb-cell" : undefined} style={place}
           onLoad={(e) => {
             const c = gridCell(e.currentTarget.naturalWidth, e.currentTarget.naturalHeight);
             setGrid(c ? { src, cell: c } : null);
           }} />
    </span>
  );
}
