// "管理令牌": stores the trimmed token and checks it against the overview.
import { useEffect, useState } from "react";
import { Alert, Button, Input, Modal, Space, Typography } from "antd";
import { api, message } from "../apiClient.ts";

export default function TokenDialog({ open, onClose, onSaved }: { open: boolean; onClose: () => void; onSaved: () => void }) {
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (open) {
      setValue(api.token());
      setError("");
    }
  }, [open]);

  const save = async () => {
    api.setToken(value);
    setBusy(true);
    setError("");
    try {
      await api.get("/api/overview");
      onSaved();
      onClose();
    } catch (e) {
      setError("验证失败：" + message(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      title="管理令牌"
      open={open}
      onCancel={onClose}
      footer={
        <Space wrap>
          <Button onClick={() => { api.clearToken(); setValue(""); }}>清除已存令牌</Button>
          <Button type="primary" loading={busy} onClick={save}>{busy ? "验证中…" : "保存"}</Button>
        </Space>
      }>
      <Typography.Paragraph type="secondary">
        从其他设备访问时需要管理令牌；令牌只保存在这个浏览器里。
      </Typography.Paragraph>
      <Input.Password aria-label="管理令牌" value={value} onChange={(e) => setValue(e.target.value)} onPressEnter={save} autoFocus />
      {error && <Alert style={{ marginTop: 12 }} type="error" showIcon title={error} />}
    </Modal>
  );
}
