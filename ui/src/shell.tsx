// The shell's shared state: everything it polls, and the refresh that a
// page change, a filter change or an action result asks for.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "./apiClient.ts";
import { buildUrl } from "./lib/api.ts";
import { ChangeTracker, documentVisibility, FAST_MS, schedule, singleFlight, SLOW_MS } from "./lib/poll.ts";
import { modelInProgress } from "./lib/words.ts";
import type { FolderView, Overview, PluginView, SetupStatus, TaskPage, UpdateStatus } from "./types.ts";

export interface TasksQuery { state: string; limit: number; kind: string }
export const SHELL_TASKS: TasksQuery = { state: "running,queued,failed", limit: 12, kind: "" };

export const MODEL_ROUTES = ["/api/models/status", "/api/embed-models/status", "/api/clip-models/status",
                             "/api/multimodal-models/status"] as const;

export interface ShellState {
  overview: Overview | null;
  unreachable: boolean;
  folders: FolderView[];
  foldersLoaded: boolean;
  tasks: TaskPage | null;
  plugins: PluginView[];
  tools: unknown[];
  setup: SetupStatus | null;
  update: UpdateStatus | null;
  models: Record<string, unknown>;
  refresh: () => void;
  setTasksQuery: (q: TasksQuery) => void;
  setModelsEager: (eager: boolean) => void;
  reloadPlugins: () => void;
}

const Ctx = createContext<ShellState | null>(null);

export function useShell(): ShellState {
  const s = useContext(Ctx);
  if (!s) throw new Error("useShell outside the shell");
  return s;
}

// Anything in a model status reply that reads as an installation in progress.
function anyInProgress(value: unknown): boolean {
  if (Array.isArray(value)) return value.some(anyInProgress);
  if (value && typeof value === "object") {
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
      if (k === "state" && typeof v === "string" && modelInProgress(v)) return true;
      if (typeof v === "object" && anyInProgress(v)) return true;
    }
  }
  return false;
}

export function ShellProvider({ children }: { children: ReactNode }) {
  const [overview, setOverview] = useState<Overview | null>(null);
  const [unreachable, setUnreachable] = useState(false);
  const [folders, setFolders] = useState<FolderView[]>([]);
  const [foldersLoaded, setFoldersLoaded] = useState(false);
  const [tasks, setTasks] = useState<TaskPage | null>(null);
  const [plugins, setPlugins] = useState<PluginView[]>([]);
  const [tools, setTools] = useState<unknown[]>([]);
  const [setup, setSetup] = useState<SetupStatus | null>(null);
  const [update, setUpdate] = useState<UpdateStatus | null>(null);
  const [models, setModels] = useState<Record<string, unknown>>({});

  const tracker = useRef(new ChangeTracker());
  const tasksQuery = useRef<TasksQuery>(SHELL_TASKS);
  const modelsEager = useRef(false);
  const modelsBusy = useRef(false);

  const calls = useMemo(() => {
    const t = tracker.current;
    const overviewCall = singleFlight(async () => {
      try {
        const o = await api.get<Overview>("/api/overview");
        setUnreachable(false);
        if (t.update("overview", o, ["uptime_sec"])) setOverview(o);
      } catch {
        setUnreachable(true);
        t.forget("overview");
      }
    });
    const foldersCall = singleFlight(async () => {
      try {
        const r = await api.get<{ folders: FolderView[] | null }>("/api/folders");
        if (t.update("folders", r)) setFolders(r.folders ?? []);
      } catch {
        // Kept as shown; the next tick asks again.
      }
      setFoldersLoaded(true);
    });
    const tasksCall = singleFlight(async () => {
      const q = tasksQuery.current;
      const url = buildUrl("/api/tasks", { state: q.state || undefined, limit: q.limit, kind: q.kind || undefined });
      try {
        const r = await api.get<TaskPage>(url);
        if (t.update("tasks", { url, r })) setTasks(r);
      } catch {
        // As above.
      }
    });
    const modelCalls = MODEL_ROUTES.map((route) =>
      singleFlight(async () => {
        try {
          const r = await api.get(route);
          if (t.update(route, r)) setModels((m) => ({ ...m, [route]: r }));
          return anyInProgress(r);
        } catch {
          return false;
        }
      }),
    );
    const modelsCall = async () => {
      const busy = await Promise.all(modelCalls.map((c) => c()));
      modelsBusy.current = busy.some(Boolean);
    };
    const updateCall = singleFlight(async () => {
      try {
        const r = await api.get<UpdateStatus>("/api/update/status");
        if (t.update("update", r)) setUpdate(r);
      } catch {
        // As above.
      }
    });
    // Lists read once are asked again on each fast tick until one reply
    // has come: a request lost on the way (a reset, a changed network)
    // would otherwise leave the adsync page or the setup wizard hidden for
    // the page's life.
    const loaded = { plugins: false, tools: false, setup: false };
    const pluginsCall = singleFlight(async () => {
      try {
        const r = await api.get<{ plugins: PluginView[] | null }>("/api/plugins");
        setPlugins(r.plugins ?? []);
        loaded.plugins = true;
      } catch {
        // The adsync page stays hidden until the list loads.
      }
    });
    const toolsCall = singleFlight(async () => {
      try {
        const r = await api.get<{ tools: unknown[] }>("/api/tools");
        setTools(r.tools ?? []);
        loaded.tools = true;
      } catch {
        // As above.
      }
    });
    const setupCall = singleFlight(async () => {
      try {
        setSetup(await api.get<SetupStatus>("/api/setup/status"));
        loaded.setup = true;
      } catch {
        // As above.
      }
    });
    const readOnce = () => {
      if (!loaded.plugins) void pluginsCall();
      if (!loaded.tools) void toolsCall();
      if (!loaded.setup) void setupCall();
    };
    const fast = async () => {
      readOnce();
      await overviewCall();
      await foldersCall();
      await tasksCall();
      if (modelsEager.current || modelsBusy.current) void modelsCall();
    };
    const slow = () => {
      void modelsCall();
      void updateCall();
    };
    return { fast, slow, pluginsCall, readOnce };
  }, []);

  useEffect(() => {
    const vis = documentVisibility();
    calls.readOnce();
    const stopFast = schedule(() => void calls.fast(), FAST_MS, vis);
    const stopSlow = schedule(calls.slow, SLOW_MS, vis);
    return () => {
      stopFast();
      stopSlow();
    };
  }, [calls]);

  const refresh = useCallback(() => void calls.fast(), [calls]);
  const setTasksQuery = useCallback(
    (q: TasksQuery) => {
      const cur = tasksQuery.current;
      if (cur.state === q.state && cur.limit === q.limit && cur.kind === q.kind) return;
      tasksQuery.current = q;
      void calls.fast();
    },
    [calls],
  );
  const setModelsEager = useCallback((eager: boolean) => {
    modelsEager.current = eager;
  }, []);

  const value: ShellState = {
    overview, unreachable, folders, foldersLoaded, tasks, plugins, tools, setup, update, models,
    refresh, setTasksQuery, setModelsEager, reloadPlugins: () => void calls.pluginsCall(),
  };
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
