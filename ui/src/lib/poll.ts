// Polling: there is no push channel, so the panel asks again on a fixed
// schedule, never while the page is hidden, at once when it is shown again,
// and takes a reply as a change only when its JSON text differs.

export const FAST_MS = 2000;
export const SLOW_MS = 30000;

// The JSON text a reply is compared by, without the named top-level keys.
export function comparableText(value: unknown, omit: readonly string[] = []): string {
  if (omit.length === 0 || value === null || typeof value !== "object" || Array.isArray(value)) {
    return JSON.stringify(value);
  }
  const copy: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (!omit.includes(k)) copy[k] = v;
  }
  return JSON.stringify(copy);
}

// Remembers the last text per route.
export class ChangeTracker {
  private readonly last = new Map<string, string>();

  // True when `value` differs from the last one seen under `key`.
  update(key: string, value: unknown, omit: readonly string[] = []): boolean {
    const text = comparableText(value, omit);
    if (this.last.get(key) === text) return false;
    this.last.set(key, text);
    return true;
  }

  forget(key: string): void {
    this.last.delete(key);
  }
}

// A call that runs at most once at a time: a call while one is running
// gets the running one's promise.
export function singleFlight<T>(fn: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null;
  return () => {
    if (running) return running;
    running = fn().finally(() => {
      running = null;
    });
    return running;
  };
}

export interface Visibility {
  hidden(): boolean;
  // Calls back on every change; returns the unsubscription.
  subscribe(listener: () => void): () => void;
}

export interface Timers {
  setInterval(cb: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export function documentVisibility(): Visibility {
  return {
    hidden: () => document.visibilityState === "hidden",
    subscribe: (listener) => {
      document.addEventListener("visibilitychange", listener);
      return () => document.removeEventListener("visibilitychange", listener);
    },
  };
}

export const browserTimers: Timers = {
  setInterval: (cb, ms) => globalThis.setInterval(cb, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

// Runs `tick` now (when visible), every `ms` while visible, and at once on
// becoming visible again. Returns the stop function.
export function schedule(tick: () => void, ms: number, vis: Visibility, timers: Timers = browserTimers): () => void {
  const run = () => {
    if (!vis.hidden()) tick();
  };
  const handle = timers.setInterval(run, ms);
  const unsubscribe = vis.subscribe(run);
  run();
  return () => {
    timers.clearInterval(handle);
    unsubscribe();
  };
}
