// Where the folders keep their vectors, and the migration of the folders
// whose stored engine differs from the configured one.
import { useCallback, useEffect, useState } from "react";
import { Alert, Button, List, Space, Tag, Typography } from "antd";
import { api, message } from "../apiClient.ts";
import { vectorEngineWord } from "../lib/words.ts";

interface Status { configured: string; folders: { folder: string; stored: string; mismatch: boolean }[] | null }
interface Migration { configured: string; migrated: number; results: { folder: string; from: string; to: string; migrated: boolean; error?: string }[] | null }

export default function VectorEngineCard() {
  const [status, setStatus] = useState<Status | null>(null);
  const [note, setNote] = useState<{ type: "info" | "success" | "error"; text: string } | null>(null);
  const load = useCallback(() => {
    api.get<Status>("/api/vector-engine").then(setStatus, (e) => setNote({ type: "error", text: message(e) }));
  }, []);
  useEffect(load, [load]);
  const migrate = async () => {
    setNote({ type: "info", text: "迁移中…（拷贝已索引的数据，不重新识别画面与文字）" });
    try {
      const r = await api.post<Migration>("/api/vector-engine/migrate");
      const failed = (r.results ?? []).find((x) => x.error);
      setNote(failed ? { type: "error", text: "迁移失败：" + failed.error } : { type: "success", text: "迁移完成，已改用新的存储方式" });
    } catch (e) {
      setNote({ type: "error", text: "迁移失败：" + message(e) });
    }
    load();
  };
  const folders = status?.folders ?? [];
  const pending = folders.some((f) => f.mismatch);
  return (
    <div data-testid="vector-engine" style={{ marginTop: 16 }}>
      <Space wrap>
        <Typography.Text strong>向量存储</Typography.Text>
        {status && <Tag color="blue">{vectorEngineWord(status.configured || "blob")}</Tag>}
        {pending && <Button size="small" onClick={migrate}>迁移到{vectorEngineWord(status?.configured || "blob")}</Button>}
      </Space>
      {folders.length > 0 && (
        <List size="small" style={{ marginTop: 8 }} dataSource={folders} renderItem={(f) => (
          <List.Item>
            <span className="tv-ellipsis">{f.folder}</span>
            <Tag color={f.mismatch ? "orange" : "default"}>{vectorEngineWord(f.stored)}</Tag>
          </List.Item>
        )} />
      )}
      {note && <Alert style={{ marginTop: 8 }} type={note.type} showIcon title={note.text} />}
    </div>
  );
}
