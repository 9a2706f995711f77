import { test } from "node:test";
import assert from "node:assert/strict";
import { gridCell } from "../src/lib/thumb.ts";

test("a shot grid is told from a single still by its natural size", () => {
  const cases: [number, number, { width: number; height: number } | null][] = [
    // Grids of 4:3, 16:9, 9:16 and 2.39:1 videos: five frames of even height.
    [1280, 1200, { width: 320, height: 240 }],
    [1280, 900, { width: 320, height: 180 }],
    [1280, 2840, { width: 320, height: 568 }],
    [1280, 680, { width: 320, height: 136 }],
    // No frame is of odd height, and five make the whole.
    [1280, 675, null],
    [1280, 1201, null],
    // Stills: anchors 320 wide, hand-made ones of any size.
    [320, 240, null],
    [1920, 1080, null],
    [1280, 0, null],
    [0, 0, null],
  ];
  for (const [w, h, want] of cases) assert.deepEqual(gridCell(w, h), want, `${w}x${h}`);
});
