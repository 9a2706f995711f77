// Videos: the folders' videos with their index and source states, folder
// actions, text and picture search, and the detail drawer.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Alert, App as AntApp, Button, Empty, Input, List, Segmented, Select, Space, Table, Tag, Tooltip, Typography } from "antd";
import { FileImageOutlined, PlusOutlined, ReloadOutlined } from "@ant-design/icons";
import { Link } from "react-router-dom";
import { api, gridUrl, message, videoUrl } from "../apiClient.ts";
import { buildUrl } from "../lib/api.ts";
import { confirmDialog } from "../lib/desktop.ts";
import { SETTINGS_TABS } from "../lib/settings.ts";
import { formatBytes, formatDuration, lastPathElement, taskStateWord, videoStateWord } from "../lib/words.ts";
import { useShell } from "../shell.tsx";
import type { Hit, SearchOut, TaskPage, TaskView, VideoRow } from "../types.ts";
import AddFolderDialog from "../components/AddFolderDialog.tsx";
import Thumb from "../components/Thumb.tsx";
import VideoDrawer, { type DrawerVideo } from "../components/VideoDrawer.tsx";
import { useNarrow } from "../theme.ts";

const MODES = [
  { value: "auto", label: "智能" },
  { value: "keyword", label: "关键词" },
  { value: "semantic", label: "语义" },
  { value: "hybrid", label: "混合" },
  { value: "filename", label: "仅搜文件名" },
];

const SOURCE_WORDS: Record<string, string> = { done: "已生成", running: "生成中", pending: "待生成", failed: "生成失败" };
const IMAGE_TYPES = ["image/jpeg", "image/png", "image/webp"];

const SPEECH_TAB = SETTINGS_TABS.find((t) => t.key === "asr")!;

// A scan that failed because the speech engine could not be built.
function speechMissing(t: TaskView): boolean {
  return (t.error ?? "").startsWith("asr: ");
}

function rowActive(v: VideoRow): boolean {
  const d = v.describe;
  return !!v.index_state || !!d?.active || d?.status === "running" || d?.status === "pending";
}

export default function VideosPage() {
  const shell = useShell();
  const narrow = useNarrow();
  const { message: toast } = AntApp.useApp();
  const [folder, setFolder] = useState<string>("");
  const [rows, setRows] = useState<VideoRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [partial, setPartial] = useState(false);
  const [reload, setReload] = useState(0);
  const [addOpen, setAddOpen] = useState(false);
  const [mode, setMode] = useState("auto");
  const [query, setQuery] = useState("");
  const [search, setSearch] = useState<{ out: SearchOut | null; error: string; busy: boolean; label: string } | null>(null);
  const [hitFilter, setHitFilter] = useState("all");
  const [drawer, setDrawer] = useState<{ v: DrawerVideo; at?: number } | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const folders = shell.folders;
  const targets = useMemo(() => (folder ? [folder] : folders.map((f) => f.path)), [folder, folders]);
  const totalsKey = folders.map((f) => `${f.path}:${f.stats?.total ?? 0}:${f.stats?.done ?? 0}`).join("|");

  const load = useCallback(async () => {
    setLoading(true);
    const lists = await Promise.all(
      targets.map((p) => api.get<{ videos: VideoRow[] | null }>(buildUrl("/api/videos", { path: p })).then((r) => r.videos ?? [], () => null)),
    );
    setPartial(lists.some((l) => l === null));
    setRows(lists.flatMap((l) => l ?? []));
    setLoading(false);
  }, [targets]);

  useEffect(() => {
    void load();
  }, [load, totalsKey, reload]);

  // The latest scan of each shown folder, kept when it failed: a folder
  // whose scan cannot run (a new machine without a speech engine) would
  // otherwise just look empty here. Asked again whenever the tasks change.
  const [failedScans, setFailedScans] = useState<Record<string, TaskView | null>>({});
  const tasksKey = JSON.stringify(shell.tasks?.counts ?? {}) + "|" +
    folders.map((f) => `${f.path}:${(f.active_tasks ?? []).map((t) => t.id + t.state).join(",")}`).join("|");
  useEffect(() => {
    let live = true;
    void Promise.all(targets.map((p) =>
      api.get<TaskPage>(buildUrl("/api/tasks", { kind: "folder,rescan", folder: p, limit: 1 })).then(
        (r) => [p, r.tasks?.[0]?.state === "failed" ? r.tasks[0] : null] as const,
        () => [p, undefined] as const))).then((latest) => {
      if (!live) return;
      // A folder whose lookup failed keeps what it showed.
      setFailedScans((was) => Object.fromEntries(latest.map(([p, t]) => [p, t === undefined ? was[p] ?? null : t])));
    });
    return () => { live = false; };
  }, [targets, tasksKey, reload]);
  const scanFailures = targets.map((p) => failedScans[p]).filter((t): t is TaskView => !!t);

  const anyActive = rows.some(rowActive) || folders.some((f) => (f.active_tasks ?? []).some((t) => t.kind === "describe"));
  useEffect(() => {
    if (!anyActive) return;
    const h = setInterval(() => {
      if (document.visibilityState !== "hidden") void load();
    }, 2000);
    return () => clearInterval(h);
  }, [anyActive, load]);

  // Text search, 250 ms after the last keystroke; "filename" filters here.
  useEffect(() => {
    const q = query.trim();
    if (!q || mode === "filename") {
      setSearch(null);
      return;
    }
    const timer = setTimeout(() => {
      setSearch({ out: null, error: "", busy: true, label: q });
      api.get<SearchOut>(buildUrl("/api/search", { q, mode: mode === "auto" ? undefined : mode, folder: folder || undefined })).then(
        (out) => setSearch({ out, error: "", busy: false, label: q }),
        (e) => setSearch({ out: null, error: message(e), busy: false, label: q }));
    }, 250);
    return () => clearTimeout(timer);
  }, [query, mode, folder]);

  const searchImage = useCallback(async (file: File) => {
    if (!IMAGE_TYPES.includes(file.type)) {
      toast.error("只支持 JPEG、PNG 或 WebP 图片");
      return;
    }
    const form = new FormData();
    form.append("image", file, file.name || "image.png");
    form.append("folder", folder);
    setSearch({ out: null, error: "", busy: true, label: "🖼 " + (file.name || "图片") });
    try {
      setSearch({ out: await api.upload<SearchOut>("/api/search/image", form), error: "", busy: false, label: "🖼 " + (file.name || "图片") });
    } catch (e) {
      setSearch({ out: null, error: message(e), busy: false, label: "🖼 " + (file.name || "图片") });
    }
  }, [folder, toast]);

  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const f = Array.from(e.clipboardData?.files ?? []).find((x) => IMAGE_TYPES.includes(x.type));
      if (f) void searchImage(f);
    };
    window.addEventListener("paste", onPaste);
    return () => window.removeEventListener("paste", onPaste);
  }, [searchImage]);

  const shown = mode === "filename" && query.trim()
    ? rows.filter((r) => r.filename.toLowerCase().includes(query.trim().toLowerCase()))
    : rows;

  const chosen = folders.find((f) => f.path === folder);

  const rescan = async () => {
    try {
      if (chosen) await api.post("/api/rescan", { path: chosen.path, no_vlm: chosen.no_vlm });
      else await api.post("/api/rescan", {});
      toast.success("已提交重新扫描");
      shell.refresh();
    } catch (e) {
      toast.error(message(e));
    }
  };

  const remove = async () => {
    if (!chosen) return;
    const ok = await confirmDialog("移除监控", `不再监控 ${chosen.path}？该目录下的 .tavik/ 索引数据会保留，随时可以重新添加。`, "移除").catch(() => false);
    if (!ok) return;
    try {
      await api.del("/api/folders", { path: chosen.path, remove_index: false });
      setFolder("");
      shell.refresh();
    } catch (e) {
      toast.error(message(e));
    }
  };

  const act = async (what: "describe" | "redo" | "reindex", v: VideoRow) => {
    const base = `/api/videos/${v.video_id}/${what === "reindex" ? "reindex" : "describe"}?path=${encodeURIComponent(v.folder)}`;
    try {
      await api.post(what === "redo" ? base + "&force=1" : base);
      toast.success(what === "reindex" ? "已提交重新索引" : "已提交生成源文件");
      setReload((n) => n + 1);
      shell.refresh();
    } catch (e) {
      toast.error(message(e));
    }
  };

  const hits = (search?.out?.hits ?? []).filter((h) =>
    hitFilter === "all" ? true : hitFilter === "segment" ? h.type === "segment" || h.type === "audio" : h.type === "shot" || h.type === "grid");

  const open = (v: DrawerVideo, at?: number) => setDrawer({ v, at });

  const columns = [
    {
      title: "", key: "poster", width: 108, responsive: ["sm" as const],
      // A video still being indexed has no poster yet: a new element per
      // state asks again once its frames exist.
      render: (_: unknown, v: VideoRow) => <Thumb key={v.status} src={videoUrl(v.video_id, "poster", v.folder)} />,
    },
    {
      title: "文件", key: "filename",
      render: (_: unknown, v: VideoRow) => (
        <div style={{ minWidth: 0 }}>
          <a onClick={() => open(v)} data-testid="video-name">{v.filename}</a>
          <div><Typography.Text type="secondary" style={{ fontSize: 12 }}>
            {formatDuration(v.duration_sec)} · {formatBytes(v.size_bytes)}{folder ? "" : " · " + lastPathElement(v.folder)}
          </Typography.Text></div>
          {narrow && <Tag style={{ marginTop: 4 }}>{videoStateWord(v.status)}{v.index_state ? " · " + taskStateWord(v.index_state) : ""}</Tag>}
        </div>
      ),
    },
    {
      title: "索引", key: "status", width: 130, responsive: ["sm" as const],
      render: (_: unknown, v: VideoRow) => (
        <Space size={4} wrap>
          <Tooltip title={v.error}><Tag data-testid="index-state" color={v.status === "done" ? "green" : v.status === "failed" ? "red" : "blue"}>{videoStateWord(v.status)}</Tag></Tooltip>
          {v.index_state && <Tag color="processing">{taskStateWord(v.index_state)}</Tag>}
        </Space>
      ),
    },
    {
      title: "源文件", key: "describe", width: 110, responsive: ["md" as const],
      render: (_: unknown, v: VideoRow) => v.describe
        ? <Tooltip title={v.describe.error}><Tag>{v.describe.active ? "生成中" : SOURCE_WORDS[v.describe.status] ?? v.describe.status}</Tag></Tooltip>
        : <Typography.Text type="secondary">—</Typography.Text>,
    },
    {
      title: "操作", key: "actions", width: narrow ? 96 : 220,
      render: (_: unknown, v: VideoRow) => (
        <Space size={0} wrap orientation={narrow ? "vertical" : "horizontal"}>
          {v.describe?.status === "done"
            ? <Button size="small" type="link" onClick={() => act("redo", v)}>重新生成</Button>
            : <Button size="small" type="link" onClick={() => act("describe", v)}>生成源文件</Button>}
          <Button size="small" type="link" onClick={() => act("reindex", v)}>重新索引</Button>
          <Button size="small" type="link" onClick={() => open(v)}>详情</Button>
        </Space>
      ),
    },
  ];

  return (
    <div
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        const f = Array.from(e.dataTransfer.files).find((x) => IMAGE_TYPES.includes(x.type));
        if (f) {
          e.preventDefault();
          void searchImage(f);
        }
      }}>
      <div className="tv-toolbar">
        <Select
          aria-label="目录"
          style={{ minWidth: 180, maxWidth: "100%" }}
          value={folder}
          onChange={setFolder}
          options={[{ value: "", label: "全部视频" }, ...folders.map((f) => ({ value: f.path, label: lastPathElement(f.path), title: f.path }))]}
        />
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setAddOpen(true)}>添加目录</Button>
        <Button icon={<ReloadOutlined />} onClick={rescan} disabled={folders.length === 0}>重新扫描</Button>
        {chosen && <Button danger onClick={remove}>移除监控</Button>}
      </div>
      <div className="tv-toolbar">
        <Select aria-label="搜索方式" value={mode} onChange={setMode} options={MODES} style={{ width: 120 }} />
        <Input.Search
          className="tv-grow"
          aria-label="搜索"
          allowClear
          placeholder="搜台词、画面或文件名；也可以粘贴或拖入图片"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <Button icon={<FileImageOutlined />} onClick={() => fileInput.current?.click()}>以图搜图</Button>
        <input ref={fileInput} type="file" accept="image/jpeg,image/png,image/webp" hidden data-testid="image-input"
               onChange={(e) => {
                 const f = e.target.files?.[0];
                 if (f) void searchImage(f);
                 e.target.value = "";
               }} />
      </div>
      {partial && <Alert type="warning" showIcon title="部分目录加载失败（自动重试中）" style={{ marginBottom: 12 }} />}
      {scanFailures.map((t) => (
        <Alert key={t.id} type="error" showIcon data-testid="scan-failed" style={{ marginBottom: 12 }}
               title={`目录 ${t.folder} 扫描失败，其中的视频还没有索引`}
               description={
                 <>
                   <div data-testid="scan-error" style={{ wordBreak: "break-all" }}>{t.error}</div>
                   <div>{speechMissing(t)
                     ? <>语音转写还不能用：到<Link to={`/settings?tab=${SPEECH_TAB.key}`}>「设置 › {SPEECH_TAB.label}」</Link>选一个语音模型，下载并保存设置后，回到这里点「重新扫描」。</>
                     : "排除上面的问题后点「重新扫描」。"}</div>
                 </>
               } />
      ))}
      {search ? (
        <div data-testid="search-results">
          <div className="tv-toolbar">
            <Typography.Text strong className="tv-grow tv-ellipsis">搜索：{search.label}{search.out ? `（${search.out.total} 条）` : ""}</Typography.Text>
            <Segmented value={hitFilter} onChange={(v) => setHitFilter(String(v))}
                       options={[{ value: "all", label: "全部" }, { value: "segment", label: "台词" }, { value: "shot", label: "镜头" }]} />
            <Button onClick={() => { setSearch(null); setQuery(""); }}>返回列表</Button>
          </div>
          {search.error && <Alert type="error" showIcon title={search.error} />}
          <List
            loading={search.busy}
            dataSource={hits}
            locale={{ emptyText: <Empty description="没有找到匹配的片段" /> }}
            renderItem={(h: Hit) => (
              <List.Item style={{ cursor: "pointer" }} onClick={() => open(h, h.start_sec)}>
                <div className="tv-row" style={{ width: "100%" }}>
                  <Thumb src={h.grid_image ? gridUrl(h.video_id, h.folder, h.grid_image) : videoUrl(h.video_id, "poster", h.folder)} />
                  <div className="tv-grow">
                    <div className="tv-ellipsis"><Tag>{h.type === "segment" || h.type === "audio" ? "台词" : "镜头"}</Tag>{h.filename}</div>
                    <Typography.Text type="secondary" style={{ fontSize: 12 }}>{formatDuration(h.start_sec)}–{formatDuration(h.end_sec)}</Typography.Text>
                    <div className="tv-ellipsis" data-testid="hit-text">{h.text}</div>
                  </div>
                </div>
              </List.Item>
            )}
          />
        </div>
      ) : (
        <Table<VideoRow>
          rowKey={(v) => v.folder + "/" + v.video_id}
          size="small"
          loading={loading && rows.length === 0}
          columns={columns}
          dataSource={shown}
          tableLayout="fixed"
          pagination={{ pageSize: 50, hideOnSinglePage: true, showSizeChanger: false }}
          locale={{ emptyText: <Empty description={folders.length === 0 && shell.foldersLoaded ? "还没有视频目录：点「添加目录」开始" : "没有视频"} /> }}
        />
      )}
      <AddFolderDialog open={addOpen} onClose={() => setAddOpen(false)} onAdded={() => { shell.refresh(); setReload((n) => n + 1); }} />
      <VideoDrawer video={drawer?.v ?? null} at={drawer?.at} onClose={() => setDrawer(null)} />
    </div>
  );
}
