// Characters, locations and props of the folders' source files.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Alert, Button, Card, Empty, Input, Select, Spin, Tabs, Tag, Typography } from "antd";
import { ReloadOutlined } from "@ant-design/icons";
import { api, gridUrl, message } from "../apiClient.ts";
import { buildUrl } from "../lib/api.ts";
import { lastPathElement } from "../lib/words.ts";
import type { AssetView, VideoRow } from "../types.ts";
import VideoDrawer, { type DrawerVideo } from "../components/VideoDrawer.tsx";

const KINDS = [
  { key: "", label: "全部" },
  { key: "character", label: "人物" },
  { key: "location", label: "场景" },
  { key: "prop", label: "道具" },
];

// Where an asset's card opens its video: the main frame, else the first
// appearance frame that has a shot.
export function assetOpenTime(a: AssetView): number {
  if (a.frame && a.frame.role !== "reference") return a.frame.at;
  for (const app of a.appearances) {
    const fr = app.frames.find((x) => x.shot_id);
    if (fr) return fr.at;
  }
  return a.appearances[0]?.start ?? 0;
}

export default function AssetsPage() {
  const [assets, setAssets] = useState<AssetView[] | null>(null);
  const [error, setError] = useState("");
  const [kind, setKind] = useState("");
  const [folder, setFolder] = useState("");
  const [text, setText] = useState("");
  const [drawer, setDrawer] = useState<{ v: DrawerVideo; at: number } | null>(null);

  const load = useCallback(() => {
    api.get<{ total: number; assets: AssetView[] | null }>("/api/assets").then(
      (r) => { setAssets(r.assets ?? []); setError(""); },
      (e) => setError("资产数据加载失败：" + message(e)));
  }, []);
  useEffect(load, [load]);

  const folders = useMemo(() => Array.from(new Set((assets ?? []).map((a) => a.folder))), [assets]);
  const needle = text.trim().toLowerCase();
  const matchOthers = (a: AssetView) =>
    (!folder || a.folder === folder) &&
    (!needle || (a.name ?? "").toLowerCase().includes(needle) || a.id.toLowerCase().includes(needle));
  const base = (assets ?? []).filter(matchOthers);
  const count = (k: string) => base.filter((a) => !k || a.kind === k).length;
  const shown = base.filter((a) => !kind || a.kind === kind);

  const openAt = async (a: AssetView, at: number) => {
    let v: DrawerVideo = { folder: a.folder, video_id: a.video_id, filename: a.filename };
    try {
      const r = await api.get<{ videos: VideoRow[] | null }>(buildUrl("/api/videos", { path: a.folder }));
      const row = (r.videos ?? []).find((x) => x.video_id === a.video_id);
      if (row) v = row;
    } catch {
      // The drawer works from the asset's own fields as well.
    }
    setDrawer({ v, at });
  };

  return (
    <div>
      <div className="tv-toolbar">
        {folders.length > 1 && (
          <Select aria-label="目录" style={{ minWidth: 160 }} value={folder} onChange={setFolder}
                  options={[{ value: "", label: "全部目录" }, ...folders.map((f) => ({ value: f, label: lastPathElement(f), title: f }))]} />
        )}
        <Input aria-label="名称或 ID" className="tv-grow" allowClear placeholder="按名称或 ID 筛选" value={text} onChange={(e) => setText(e.target.value)} />
        <Button icon={<ReloadOutlined />} onClick={load}>刷新</Button>
      </div>
      <Tabs activeKey={kind} onChange={setKind} items={KINDS.map((k) => ({ key: k.key, label: `${k.label} ${assets ? count(k.key) : ""}` }))} />
      {error && <Alert type="error" showIcon title={error} style={{ marginBottom: 12 }} />}
      {assets === null && !error ? <Spin /> : shown.length === 0 ? <Empty description="没有资产" /> : (
        <div className="tv-cards">
          {shown.map((a) => {
            const frames = a.appearances.reduce((n, x) => n + x.frames.length, 0);
            return (
              <Card key={`${a.folder}/${a.video_id}/${a.kind}/${a.id}`} size="small" hoverable data-testid="asset-card"
                    onClick={() => openAt(a, assetOpenTime(a))}
                    cover={a.frame ? <img className="tv-thumb" alt="" loading="lazy" src={gridUrl(a.video_id, a.folder, a.frame.file)} /> : undefined}>
                <div className="tv-ellipsis"><Tag>{KINDS.find((k) => k.key === a.kind)?.label ?? a.kind}</Tag><strong>{a.name || a.id}</strong></div>
                <div className="tv-ellipsis"><Typography.Text type="secondary">{a.video_title || a.filename}</Typography.Text></div>
                <Typography.Text type="secondary" style={{ fontSize: 12 }}>出现 {a.appearances.length} 次 · {frames} 帧</Typography.Text>
                {a.appearances.some((x) => x.frames.length) && (
                  <div style={{ display: "flex", gap: 4, marginTop: 6, overflowX: "auto" }}>
                    {a.appearances.flatMap((x) => x.frames).slice(0, 6).map((fr) => (
                      <img key={fr.file} className="tv-thumb-sm" style={{ width: 48, height: 27 }} alt="" loading="lazy"
                           src={gridUrl(a.video_id, a.folder, fr.file)}
                           onClick={(e) => { e.stopPropagation(); void openAt(a, fr.at); }} />
                    ))}
                  </div>
                )}
              </Card>
            );
          })}
        </div>
      )}
      <VideoDrawer video={drawer?.v ?? null} at={drawer?.at} onClose={() => setDrawer(null)} />
    </div>
  );
}
