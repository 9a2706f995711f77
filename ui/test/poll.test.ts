import { test } from "node:test";
import assert from "node:assert/strict";
import { ChangeTracker, FAST_MS, schedule, singleFlight, SLOW_MS, type Timers, type Visibility } from "../src/lib/poll.ts";

test("a change only when the JSON text differs; the overview without its uptime", () => {
  const t = new ChangeTracker();
  const overview = (uptime: number, folders: number) => ({ version: "dev", uptime_sec: uptime, folders, tasks: { done: 1 } });
  const steps: [string, unknown, readonly string[], boolean][] = [
    ["overview", overview(1, 0), ["uptime_sec"], true],
    ["overview", overview(3, 0), ["uptime_sec"], false],
    ["overview", overview(5, 1), ["uptime_sec"], true],
    ["folders", { folders: [] }, [], true],
    ["folders", { folders: [] }, [], false],
    ["folders", { folders: [{ path: "/a" }] }, [], true],
    ["tasks", { tasks: [], total: 0 }, [], true],
    // Key order is part of the text, as the service writes it.
    ["tasks", { total: 0, tasks: [] }, [], true],
    ["overview", overview(9, 1), [], true],
  ];
  steps.forEach(([key, value, omit, want], i) => assert.equal(t.update(key, value, omit), want, `step ${i}`));
});

test("one request per route at a time", async () => {
  let calls = 0;
  let release!: () => void;
  const f = singleFlight(() => {
    calls++;
    return new Promise<number>((r) => { release = () => r(calls); });
  });
  const a = f();
  const b = f();
  assert.equal(a, b);
  release();
  assert.equal(await a, 1);
  const c = f();
  assert.notEqual(c, a);
  release();
  assert.equal(await c, 2);
});

class FakeTimers implements Timers {
  cbs = new Map<number, { cb: () => void; ms: number }>();
  next = 1;
  setInterval(cb: () => void, ms: number) { this.cbs.set(this.next, { cb, ms }); return this.next++; }
  clearInterval(h: unknown) { this.cbs.delete(h as number); }
  fire(ms: number) { for (const t of this.cbs.values()) if (t.ms === ms) t.cb(); }
}

class FakeVisibility implements Visibility {
  isHidden = false;
  listeners = new Set<() => void>();
  hidden() { return this.isHidden; }
  subscribe(l: () => void) { this.listeners.add(l); return () => this.listeners.delete(l); }
  set(hidden: boolean) { this.isHidden = hidden; for (const l of this.listeners) l(); }
}

test("schedules: at once, each period while visible, none while hidden, at once on visible", () => {
  assert.equal(FAST_MS, 2000);
  assert.equal(SLOW_MS, 30000);
  const timers = new FakeTimers();
  const vis = new FakeVisibility();
  let fast = 0;
  let slow = 0;
  const stopFast = schedule(() => fast++, FAST_MS, vis, timers);
  const stopSlow = schedule(() => slow++, SLOW_MS, vis, timers);
  assert.deepEqual([fast, slow], [1, 1]);
  timers.fire(FAST_MS);
  timers.fire(FAST_MS);
  assert.deepEqual([fast, slow], [3, 1]);
  vis.set(true);
  timers.fire(FAST_MS);
  timers.fire(SLOW_MS);
  assert.deepEqual([fast, slow], [3, 1]);
  vis.set(false);
  assert.deepEqual([fast, slow], [4, 2]);
  stopFast();
  stopSlow();
  timers.fire(FAST_MS);
  vis.set(true);
  vis.set(false);
  assert.deepEqual([fast, slow], [4, 2]);
  assert.equal(timers.cbs.size, 0);
});
