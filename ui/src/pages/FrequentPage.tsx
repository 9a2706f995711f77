// The frequently reused clips of a time window, ranked.
import { useEffect, useState } from "react";
import { Alert, App as AntApp, Button, Card, DatePicker, Empty, Input, InputNumber, Select, Space, Spin, Tag, Typography } from "antd";
import type { Dayjs } from "dayjs";
import { api, gridUrl, message } from "../apiClient.ts";
import { buildUrl } from "../lib/api.ts";
import { formatDuration, lastPathElement } from "../lib/words.ts";
import { useShell } from "../shell.tsx";
import type { FrequentItem, FrequentResult } from "../types.ts";
import VideoDrawer, { exportClip, type DrawerVideo } from "../components/VideoDrawer.tsx";
import Thumb from "../components/Thumb.tsx";

interface Filters {
  folder: string; days: number; range: [Dayjs, Dayjs] | null; order: string; position: string; query: string;
  minCount: number; sortBy: string;
}
const DEFAULTS: Filters = { folder: "", days: 7, range: null, order: "all", position: "all", query: "", minCount: 2, sortBy: "materials" };

export function frequentUrl(f: Filters): string {
  return buildUrl("/api/frequent-clips", {
    folders: f.folder || undefined,
    days: f.days ? f.days : undefined,
    start_date: f.range ? f.range[0].format("YYYY-MM-DD") : undefined,
    end_date: f.range ? f.range[1].format("YYYY-MM-DD") : undefined,
    order: f.order === "all" ? undefined : f.order,
    position: f.position === "all" ? undefined : f.position,
    query: f.query.trim() || undefined,
    min_count: f.minCount ? f.minCount : undefined,
    sort_by: f.sortBy,
    limit: 50,
  });
}

export default function FrequentPage() {
  const shell = useShell();
  const { message: toast } = AntApp.useApp();
  const [f, setF] = useState<Filters>(DEFAULTS);
  const [query, setQuery] = useState("");
  const [result, setResult] = useState<FrequentResult | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [drawer, setDrawer] = useState<{ v: DrawerVideo; at: number } | null>(null);

  useEffect(() => {
    const t = setTimeout(() => setF((x) => (x.query === query ? x : { ...x, query })), 300);
    return () => clearTimeout(t);
  }, [query]);

  useEffect(() => {
    let live = true;
    setBusy(true);
    api.get<FrequentResult>(frequentUrl(f)).then(
      (r) => { if (live) { setResult(r); setError(""); } },
      (e) => { if (live) setError(message(e)); }).finally(() => live && setBusy(false));
    return () => { live = false; };
  }, [f]);

  const set = (patch: Partial<Filters>) => setF((x) => ({ ...x, ...patch }));

  const exportItem = async (item: FrequentItem) => {
    const o = item.occurrences.find((x) => x.video_id === item.video_id) ?? item.occurrences[0];
    if (!o) return;
    try {
      toast.success("已导出 " + (await exportClip(o, o.start_sec, o.end_sec)));
    } catch (e) {
      toast.error(message(e));
    }
  };

  return (
    <div>
      <div className="tv-toolbar">
        <Select aria-label="目录" style={{ minWidth: 160 }} value={f.folder} onChange={(v) => set({ folder: v })}
                options={[{ value: "", label: "全部目录" }, ...shell.folders.map((x) => ({ value: x.path, label: lastPathElement(x.path) }))]} />
        <Select aria-label="时间" style={{ width: 110 }} value={f.range ? 0 : f.days} onChange={(v) => set({ days: v, range: null })}
                options={[{ value: 7, label: "近 7 天" }, { value: 30, label: "近 30 天" }, { value: 90, label: "近 90 天" }, { value: 0, label: "不限" }]} />
        <DatePicker.RangePicker value={f.range} onChange={(v) => set(v && v[0] && v[1] ? { range: [v[0], v[1]], days: 0 } : { range: null })} />
        <Select aria-label="镜头位次" style={{ width: 120 }} value={f.order} onChange={(v) => set({ order: v })}
                options={[{ value: "all", label: "任意位次" }, { value: "first", label: "首镜头" }, { value: "top3", label: "前三镜" }, { value: "mid", label: "中段" }, { value: "late", label: "靠后" }]} />
        <Select aria-label="出现时间" style={{ width: 130 }} value={f.position} onChange={(v) => set({ position: v })}
                options={[{ value: "all", label: "任意时间" }, { value: "hook_3s", label: "开头 3 秒" }, { value: "early_10s", label: "前 10 秒" }, { value: "mid_30s", label: "10–30 秒" }, { value: "late_30s_plus", label: "30 秒后" }]} />
        <Input aria-label="关键词" style={{ width: 160 }} allowClear placeholder="台词或动作关键词" value={query} onChange={(e) => setQuery(e.target.value)} />
        <Space.Compact>
          <InputNumber aria-label="最少次数" min={0} value={f.minCount} onChange={(v) => set({ minCount: v ?? 0 })} prefix="≥" style={{ width: 90 }} />
        </Space.Compact>
        <Select aria-label="排序" style={{ width: 120 }} value={f.sortBy} onChange={(v) => set({ sortBy: v })}
                options={[{ value: "materials", label: "按素材数" }, { value: "frequency", label: "按次数" }]} />
        <Button onClick={() => { setF(DEFAULTS); setQuery(""); }}>重置</Button>
      </div>
      {error && <Alert type="error" showIcon title={error} style={{ marginBottom: 12 }} />}
      {result && (
        <Typography.Paragraph type="secondary" data-testid="frequent-summary">
          共 {result.total_clips} 个高频片段 · 时间范围内 {result.total_materials} 条素材
        </Typography.Paragraph>
      )}
      <Spin spinning={busy && !result}>
        {result && (result.items ?? []).length === 0 ? <Empty description="这个范围内没有高频片段" /> : (
          <div className="tv-cards">
            {(result?.items ?? []).map((item) => (
              <Card key={item.id} size="small" data-testid="frequent-item"
                    cover={item.grid_image ? <Thumb className="tv-thumb" src={gridUrl(item.video_id, item.folder, item.grid_image)} /> : undefined}
                    actions={[
                      <a key="open" onClick={() => setDrawer({ v: item.occurrences[0] ?? { folder: item.folder, video_id: item.video_id, filename: item.related_videos[0]?.filename ?? "" }, at: item.occurrences[0]?.start_sec ?? 0 })}>查看</a>,
                      <a key="export" onClick={() => exportItem(item)}>导出片段</a>,
                    ]}>
                <Space size={4} wrap style={{ marginBottom: 4 }}>
                  <Tag color="volcano">{item.id}</Tag>
                  <Tag>{item.material_count} 条素材</Tag>
                  <Tag>{item.frequency_count} 次</Tag>
                </Space>
                <div className="tv-ellipsis">{item.dialogue || item.action || "（无台词）"}</div>
                <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                  平均 {item.avg_duration_sec.toFixed(1)}s · 第 {item.avg_order.toFixed(1)} 镜 · {formatDuration(item.avg_position_sec)} 处
                </Typography.Text>
              </Card>
            ))}
          </div>
        )}
      </Spin>
      <VideoDrawer video={drawer?.v ?? null} at={drawer?.at} onClose={() => setDrawer(null)} />
    </div>
  );
}
