// The update dialog: the updater's status every 2 s while open, install,
// restart, and the dismissed version remembered on close.
import { useEffect, useState } from "react";
import { Alert, Button, Descriptions, Modal, Progress, Space } from "antd";
import { api, message } from "../apiClient.ts";

export const DISMISSED_KEY = "tavik_update_dismissed";

export interface UpdateStatusView {
  enabled?: boolean; current_version?: string; latest_version?: string; update_available?: boolean; state?: string;
  downloaded?: number; total?: number; error?: string; note?: string; platform_supported?: boolean;
  installer?: { url?: string; name?: string } | null;
}

export default function UpdateDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [status, setStatus] = useState<UpdateStatusView | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    if (!open) return;
    const load = () => api.get<UpdateStatusView>("/api/update/status").then(setStatus, (e) => setNote({ ok: false, text: message(e) }));
    void load();
    const h = setInterval(load, 2000);
    return () => clearInterval(h);
  }, [open]);
  const close = () => {
    if (status?.latest_version) localStorage.setItem(DISMISSED_KEY, status.latest_version);
    onClose();
  };
  const call = (path: string, done?: string) =>
    api.post(path).then(() => done && setNote({ ok: true, text: done }), (e) => setNote({ ok: false, text: message(e) }));
  const pct = status?.total ? Math.round(((status.downloaded ?? 0) / status.total) * 100) : 0;
  return (
    <Modal title="软件更新" open={open} onCancel={close} footer={
      <Space wrap>
        {status?.platform_supported === false
          ? status.installer?.url && <Button type="primary" href={status.installer.url} target="_blank">下载安装包</Button>
          : <>
              <Button onClick={() => call("/api/update/check")}>检查更新</Button>
              <Button type="primary" disabled={!status?.update_available} onClick={() => call("/api/update/apply")}>安装更新</Button>
              <Button disabled={status?.state !== "ready"} onClick={() => call("/api/update/restart", "正在重启…窗口会短暂消失，稍后自动回来。")}>重启</Button>
            </>}
      </Space>
    }>
      <Descriptions size="small" column={1} items={[
        { key: "c", label: "当前版本", children: status?.current_version ?? "—" },
        { key: "l", label: "最新版本", children: status?.latest_version ?? "—" },
        { key: "s", label: "状态", children: status?.state || (status?.update_available ? "有新版本" : "已是最新") },
      ]} />
      {status?.state === "downloading" && <Progress percent={pct} />}
      {status?.error && <Alert type="error" showIcon title={status.error} />}
      {note && <Alert style={{ marginTop: 12 }} type={note.ok ? "success" : "error"} showIcon title={note.text} />}
    </Modal>
  );
}
