// The task list: state tabs, kind groups, load more, retry and clear.
import { useEffect, useState } from "react";
import { App as AntApp, Button, Empty, List, Progress, Select, Space, Tabs, Tag, Typography } from "antd";
import { api, message } from "../apiClient.ts";
import { kindGroups, kindsOfGroup, taskKindWord, taskStateWord, type KindGroup } from "../lib/words.ts";
import { useShell } from "../shell.tsx";
import type { TaskView } from "../types.ts";

const TABS = [
  { key: "active", label: "活动", state: "running,queued,failed" },
  { key: "done", label: "已完成", state: "done" },
  { key: "failed", label: "失败", state: "failed" },
  { key: "all", label: "全部", state: "" },
];
export const PAGE_STEP = 60;

const STATE_COLORS: Record<string, string> = { running: "processing", queued: "default", failed: "error", done: "success" };

export default function TasksPage() {
  const shell = useShell();
  const { message: toast } = AntApp.useApp();
  const [tab, setTab] = useState("active");
  const [group, setGroup] = useState<KindGroup | "">("");
  const [limit, setLimit] = useState(PAGE_STEP);
  const page = shell.tasks;
  const seenKinds = Object.keys(page?.kind_counts ?? {});

  useEffect(() => {
    const state = TABS.find((t) => t.key === tab)!.state;
    shell.setTasksQuery({ state, limit, kind: kindsOfGroup(group, seenKinds).join(",") });
  }, [tab, limit, group]);

  useEffect(() => () => shell.setTasksQuery({ state: "running,queued,failed", limit: 12, kind: "" }), []);

  const retry = async (t: TaskView) => {
    try {
      await api.post(`/api/tasks/${encodeURIComponent(t.id)}/retry`);
      toast.success("已重新提交 " + t.id);
      shell.refresh();
    } catch (e) {
      toast.error(message(e));
    }
  };
  const clear = async () => {
    try {
      const r = await api.post<{ cleared: number }>("/api/tasks/clear");
      toast.success(`已清除 ${r.cleared ?? 0} 条已结束的任务`);
      shell.refresh();
    } catch (e) {
      toast.error(message(e));
    }
  };

  const tasks = page?.tasks ?? [];
  return (
    <div>
      <div className="tv-toolbar">
        <Tabs className="tv-grow" activeKey={tab} onChange={(k) => { setTab(k); setLimit(PAGE_STEP); }}
              items={TABS.map((t) => ({ key: t.key, label: t.label }))} />
        <Select aria-label="任务类型" style={{ width: 120 }} value={group} onChange={(g) => { setGroup(g); setLimit(PAGE_STEP); }}
                options={[{ value: "", label: "全部类型" }, ...kindGroups.map((g) => ({ value: g.key, label: g.label })), { value: "other", label: "其他" }]} />
        <Button onClick={clear}>清除已结束</Button>
      </div>
      <Typography.Paragraph type="secondary" data-testid="task-summary">
        共 {page?.total ?? 0} 条 · 进行中 {page?.counts?.running ?? 0} · 排队 {page?.counts?.queued ?? 0} · 失败 {page?.counts?.failed ?? 0}
      </Typography.Paragraph>
      <List
        dataSource={tasks}
        locale={{ emptyText: <Empty description="没有任务" /> }}
        renderItem={(t) => {
          const p = t.progress;
          const pct = p.total > 0 ? Math.round(((p.done + p.skipped + p.failed) / p.total) * 100) : 0;
          return (
            <List.Item data-testid="task-row"
                       actions={t.state === "failed" ? [<Button key="retry" size="small" onClick={() => retry(t)}>重试</Button>] : []}>
              <div style={{ minWidth: 0, width: "100%" }}>
                <Space size={4} wrap>
                  <Tag color={STATE_COLORS[t.state]}>{taskStateWord(t.state)}</Tag>
                  <strong>{taskKindWord(t.kind, t.video_id)}</strong>
                  <Typography.Text type="secondary">{t.id}</Typography.Text>
                  {t.waiting_idle && <Tag>等待空闲时段</Tag>}
                </Space>
                <div className="tv-ellipsis"><Typography.Text type="secondary">{t.target || t.path || t.folder}</Typography.Text></div>
                {t.state === "running" && p.total > 0 && <Progress percent={pct} size="small" />}
                {t.progress.current_file && <div className="tv-ellipsis" style={{ fontSize: 12 }}>{t.progress.current_file}</div>}
                {t.error && <Typography.Text type="danger">{t.error}</Typography.Text>}
              </div>
            </List.Item>
          );
        }}
      />
      {page && page.total > tasks.length && (
        <div style={{ textAlign: "center", marginTop: 12 }}>
          <Button data-testid="load-more" onClick={() => setLimit((l) => l + PAGE_STEP)}>加载更多</Button>
        </div>
      )}
    </div>
  );
}
