// The engine log of the current run: 200 records a page (more on demand),
// level and text filters, a 5-s refresh while visible, clear and export.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, App as AntApp, Button, Checkbox, Input, List, Space, Tag, Typography } from "antd";
import { api, message } from "../apiClient.ts";
import { buildUrl } from "../lib/api.ts";
import { saveDownload } from "../lib/desktop.ts";
import { documentVisibility, schedule } from "../lib/poll.ts";
import { logLevelWord } from "../lib/words.ts";

interface Entry { seq: number; ts: number; level: string; msg: string }
interface Page { logs: Entry[] | null; total: number; counts: Record<string, number>; boot_seq: number; persisted: boolean }

export const LOG_PAGE = 200;
const LEVEL_COLORS: Record<string, string> = { error: "red", warn: "orange", info: "blue" };

export default function LogsTab() {
  const { message: toast } = AntApp.useApp();
  const [levels, setLevels] = useState<string[]>([]);
  const [q, setQ] = useState("");
  const [limit, setLimit] = useState(LOG_PAGE);
  const [page, setPage] = useState<Page | null>(null);
  const [error, setError] = useState("");
  const boot = useRef(0);

  const params = useCallback(() => ({
    level: levels.join(",") || undefined, q: q.trim() || undefined, since: boot.current > 0 ? boot.current - 1 : undefined,
  }), [levels, q]);

  const load = useCallback(async () => {
    try {
      const first = boot.current === 0;
      let p = await api.get<Page>(buildUrl("/api/logs", { ...params(), limit }));
      if (first && p.boot_seq > 0) {
        boot.current = p.boot_seq;
        p = await api.get<Page>(buildUrl("/api/logs", { ...params(), limit }));
      }
      setPage(p);
      setError("");
    } catch (e) {
      setError(message(e));
    }
  }, [params, limit]);

  useEffect(() => schedule(() => void load(), 5000, documentVisibility()), [load]);

  const clear = async () => {
    try {
      setPage(await api.del<Page>("/api/logs"));
    } catch (e) {
      setError(message(e));
    }
  };
  const exportLog = async () => {
    try {
      const { blob, filename } = await api.download(buildUrl("/api/logs/export", params()), "tavik-logs.log");
      toast.success("已导出 " + (await saveDownload(blob, filename)));
    } catch (e) {
      setError(message(e));
    }
  };

  const logs = page?.logs ?? [];
  return (
    <div data-testid="settings-logs">
      <div className="tv-toolbar">
        <Checkbox.Group value={levels} onChange={(v) => { setLevels(v as string[]); setLimit(LOG_PAGE); }}
                        options={["error", "warn", "info"].map((l) => ({ value: l, label: `${logLevelWord(l)} ${page?.counts?.[l] ?? 0}` }))} />
        <Input aria-label="日志筛选" className="tv-grow" allowClear placeholder="按内容筛选" value={q} onChange={(e) => { setQ(e.target.value); setLimit(LOG_PAGE); }} />
        <Space>
          <Button onClick={exportLog}>导出</Button>
          <Button danger onClick={clear}>清空</Button>
        </Space>
      </div>
      {error && <Alert type="error" showIcon title={error} style={{ marginBottom: 8 }} />}
      <List size="small" bordered dataSource={logs} locale={{ emptyText: "没有日志" }} renderItem={(e) => (
        <List.Item data-testid="log-line">
          <div style={{ minWidth: 0, fontFamily: "monospace", fontSize: 12, wordBreak: "break-all" }}>
            <Typography.Text type="secondary">{new Date(e.ts).toLocaleString("zh-CN", { hour12: false })}</Typography.Text>{" "}
            <Tag color={LEVEL_COLORS[e.level]}>{logLevelWord(e.level)}</Tag>{e.msg}
          </div>
        </List.Item>
      )} />
      {page && page.total > logs.length && (
        <div style={{ textAlign: "center", marginTop: 8 }}><Button onClick={() => setLimit((l) => l + LOG_PAGE)}>加载更多</Button></div>
      )}
    </div>
  );
}
