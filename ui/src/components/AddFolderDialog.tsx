// "添加视频目录": a path, a browser for it (the desktop window's picker or
// the service's directory listing) and the no-vision option.
import { useEffect, useState } from "react";
import { Alert, Button, Checkbox, Input, List, Modal, Space, Typography } from "antd";
import { FolderOutlined } from "@ant-design/icons";
import { addFolder, api, message } from "../apiClient.ts";
import { buildUrl } from "../lib/api.ts";
import { inDesktop, selectFolder } from "../lib/desktop.ts";
import type { BrowseReply } from "../types.ts";

function DirectoryBrowser({ onPick }: { onPick: (path: string) => void }) {
  const [reply, setReply] = useState<BrowseReply | null>(null);
  const [error, setError] = useState("");
  const load = async (path?: string) => {
    try {
      setReply(await api.get<BrowseReply>(buildUrl("/api/browse", { path })));
      setError("");
    } catch (e) {
      setError(message(e));
    }
  };
  useEffect(() => void load(), []);
  return (
    <div data-testid="dir-browser" style={{ marginTop: 12 }}>
      <Space wrap style={{ marginBottom: 8 }}>
        <Typography.Text code>{reply?.path || "起点"}</Typography.Text>
        {reply?.path && <Button size="small" onClick={() => load(reply.parent || undefined)}>上一级</Button>}
        {reply?.path && <Button size="small" type="primary" onClick={() => onPick(reply.path)}>选择此目录</Button>}
      </Space>
      {error && <Alert type="error" showIcon title={error} />}
      {reply?.truncated && <Alert type="info" showIcon title="目录太多，只显示前 500 项" style={{ marginBottom: 8 }} />}
      <List
        size="small"
        bordered
        style={{ maxHeight: 260, overflow: "auto" }}
        dataSource={reply?.entries ?? []}
        locale={{ emptyText: "没有子目录" }}
        renderItem={(e) => (
          <List.Item style={{ cursor: "pointer" }} onClick={() => load(e.path)}>
            <span><FolderOutlined /> {e.name}</span>
          </List.Item>
        )}
      />
    </div>
  );
}

export default function AddFolderDialog({ open, onClose, onAdded }: { open: boolean; onClose: () => void; onAdded: () => void }) {
  const [path, setPath] = useState("");
  const [noVlm, setNoVlm] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (open) {
      setPath("");
      setNoVlm(false);
      setBrowsing(false);
      setError("");
    }
  }, [open]);

  const browse = async () => {
    if (inDesktop()) {
      try {
        const picked = await selectFolder("选择视频目录");
        if (picked) setPath(picked);
      } catch (e) {
        setError(message(e));
      }
      return;
    }
    setBrowsing((b) => !b);
  };

  const submit = async () => {
    setBusy(true);
    setError("");
    try {
      await addFolder(path, noVlm);
      onAdded();
      onClose();
    } catch (e) {
      setError("添加失败：" + message(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title="添加视频目录" open={open} onCancel={onClose} onOk={submit} okText="添加" confirmLoading={busy}
           okButtonProps={{ disabled: !path.trim() }}>
      <Space.Compact style={{ width: "100%" }}>
        <Input aria-label="目录路径" placeholder="/path/to/videos" value={path} onChange={(e) => setPath(e.target.value)} onPressEnter={submit} />
        <Button onClick={browse}>浏览…</Button>
      </Space.Compact>
      {browsing && <DirectoryBrowser onPick={(p) => { setPath(p); setBrowsing(false); }} />}
      <div style={{ marginTop: 12 }}>
        <Checkbox checked={noVlm} onChange={(e) => setNoVlm(e.target.checked)}>跳过画面描述</Checkbox>
      </div>
      {error && <Alert style={{ marginTop: 12 }} type="error" showIcon title={error} />}
    </Modal>
  );
}
