// "Tavik 首次设置": the environment check, the search mode, the models it
// needs, and the settings saved at the end.
import { useCallback, useEffect, useState } from "react";
import { Alert, Button, Card, List, Modal, Progress, Radio, Space, Steps, Tag, Typography } from "antd";
import { api, message } from "../apiClient.ts";
import { platform } from "../lib/desktop.ts";
import { ffmpegInstallCommand, modelGroup, retryOnce, wizardPollMs, type ModelRow } from "../lib/models.ts";
import { buildWizardSettings, wizardModeFrom, type StoredSettings, type WizardMode } from "../lib/settings.ts";
import { modelStateWord } from "../lib/words.ts";

interface SetupStatusView { initialized?: boolean; tools?: Record<string, { ok: boolean; detail: string }>; search?: { mode?: string } }
interface Catalogue { models: ModelRow[] | null; default_id?: string }

const KINDS = { speech: "/api/models", multimodal: "/api/multimodal-models", text: "/api/embed-models", clip: "/api/clip-models" } as const;
type Kind = keyof typeof KINDS;
const NEEDED: Record<WizardMode, Kind[]> = { multimodal: ["speech", "multimodal"], traditional: ["speech", "text", "clip"], off: ["speech"] };
const INSTALLING: Record<string, string> = {
  ffmpeg: "正在下载 ffmpeg（约 100MB）…",
  onnxruntime: "正在下载 AI 识别组件（几十 MB，取决于网速）…",
};

export default function SetupWizard({ open, status, onDone }: { open: boolean; status: SetupStatusView | null; onDone: () => void }) {
  const [step, setStep] = useState(0);
  const [tools, setTools] = useState(status?.tools ?? {});
  const [toolNote, setToolNote] = useState("");
  const [os, setOs] = useState(navigator.platform);
  const [mode, setMode] = useState<WizardMode>(wizardModeFrom(status?.search?.mode));
  const [lists, setLists] = useState<Partial<Record<Kind, Catalogue>>>({});
  const [error, setError] = useState("");

  useEffect(() => { void platform().then((p) => p !== "web" && setOs(p), () => undefined); }, []);
  useEffect(() => { setMode(wizardModeFrom(status?.search?.mode)); setTools(status?.tools ?? {}); }, [status]);

  const loadLists = useCallback(async () => {
    await Promise.all((Object.keys(KINDS) as Kind[]).map((k) =>
      api.get<Catalogue>(KINDS[k]).then((c) => setLists((l) => ({ ...l, [k]: c })), () => undefined)));
  }, []);
  const needed = NEEDED[mode].map((k) => {
    const c = lists[k];
    return { kind: k, model: c?.models?.find((m) => m.id === c.default_id), id: c?.default_id ?? "" };
  });
  const downloading = needed.some((n) => n.model && modelGroup(n.model) === "progress");
  useEffect(() => {
    if (!open) return;
    void loadLists();
    const h = setInterval(() => void loadLists(), wizardPollMs(step === 2, downloading));
    return () => clearInterval(h);
  }, [open, step, downloading, loadLists]);

  const installTools = async () => {
    setError("");
    for (const name of ["ffmpeg", "onnxruntime"]) {
      if (tools[name]?.ok) continue;
      setToolNote(INSTALLING[name]);
      try {
        await api.post("/api/setup/install-tool", { name });
      } catch (e) {
        setError(message(e));
        setToolNote("");
        return;
      }
    }
    setToolNote("安装完成");
    api.get<SetupStatusView>("/api/setup/status").then((s) => setTools(s.tools ?? {}), () => undefined);
  };

  const download = async (kind: Kind, id: string) => {
    setError("");
    try {
      await retryOnce(() => api.post(`${KINDS[kind]}/download`, { id }));
    } catch (e) {
      setError(message(e));
    }
    void loadLists();
  };

  const finish = async () => {
    setError("");
    try {
      const current = await api.get<StoredSettings>("/api/settings");
      const speechReady = modelGroup(needed[0]?.model ?? { id: "", name: "" }) === "ready";
      const body = buildWizardSettings(current, mode, speechReady,
        { asr: lists.speech?.default_id ?? "", embed: lists.text?.default_id ?? "", clip: lists.clip?.default_id ?? "" });
      await api.put("/api/settings", body);
      await api.request("POST", "/api/setup/complete");
      onDone();
    } catch (e) {
      setError("保存失败：" + message(e));
    }
  };
  const skip = async () => {
    try {
      await api.post("/api/setup/complete", { skip: true });
      onDone();
    } catch (e) {
      setError("跳过失败：" + message(e));
    }
  };

  const missing = ["ffmpeg", "onnxruntime"].filter((n) => tools[n] && !tools[n].ok);
  const body = [
    <div key="check" data-testid="wizard-check">
      <List size="small" bordered dataSource={Object.entries(tools)} renderItem={([name, t]) => (
        <List.Item><Space><Tag color={t.ok ? "green" : "red"}>{t.ok ? "就绪" : "缺少"}</Tag><strong>{name}</strong></Space>
          <Typography.Text type="secondary" className="tv-ellipsis" style={{ maxWidth: "60%" }}>{t.detail}</Typography.Text></List.Item>
      )} />
      {missing.length > 0 && (
        <Space orientation="vertical" style={{ marginTop: 12 }}>
          <Button type="primary" onClick={installTools}>一键安装缺少的组件</Button>
          {tools.ffmpeg && !tools.ffmpeg.ok && <Typography.Text type="secondary">也可以手动安装：<Typography.Text code>{ffmpegInstallCommand(os)}</Typography.Text></Typography.Text>}
        </Space>
      )}
      {toolNote && <Alert style={{ marginTop: 12 }} type={toolNote === "安装完成" ? "success" : "info"} showIcon title={toolNote} />}
    </div>,
    <Radio.Group key="mode" value={mode} onChange={(e) => setMode(e.target.value)} style={{ width: "100%" }} data-testid="wizard-mode">
      <Space orientation="vertical" style={{ width: "100%" }}>
        {([["multimodal", "全能搜索", "推荐：一个模型同时理解文字、画面和声音"], ["traditional", "经典搜索", "分别用语义模型和画面模型"], ["off", "按关键词搜", "只按台词关键词搜索，不需要额外模型"]] as const).map(([v, t, d]) => (
          <Card key={v} size="small"><Radio value={v}><strong>{t}</strong>{v === "multimodal" && <Tag color="blue" style={{ marginLeft: 8 }}>推荐</Tag>}<div><Typography.Text type="secondary">{d}</Typography.Text></div></Radio></Card>
        ))}
      </Space>
    </Radio.Group>,
    <List key="models" data-testid="wizard-models" size="small" bordered dataSource={needed} renderItem={(n) => {
      const state = n.model?.installation?.state ?? "not_installed";
      const p = n.model?.installation;
      return (
        <List.Item actions={[modelGroup(n.model ?? { id: "", name: "" }) === "installable" &&
          <Button key="dl" size="small" onClick={() => download(n.kind, n.id)}>下载</Button>].filter(Boolean)}>
          <div style={{ minWidth: 0, width: "100%" }}>
            <Space><strong>{n.model?.name ?? n.id}</strong><Tag>{modelStateWord(state)}</Tag></Space>
            {p?.total ? <Progress size="small" percent={Math.round(((p.downloaded ?? 0) / p.total) * 100)} /> : null}
          </div>
        </List.Item>
      );
    }} />,
    <Typography.Paragraph key="done" data-testid="wizard-done">设置完成后即可添加视频目录开始索引；以后也可以在「设置」里修改。</Typography.Paragraph>,
  ];

  return (
    <Modal title="Tavik 首次设置" open={open} closable={false} maskClosable={false} width={640} footer={
      <Space wrap>
        <Button onClick={skip}>跳过</Button>
        {step > 0 && <Button onClick={() => setStep(step - 1)}>上一步</Button>}
        {step < 3 ? <Button type="primary" onClick={() => setStep(step + 1)}>下一步</Button> : <Button type="primary" onClick={finish}>完成</Button>}
      </Space>
    }>
      <Steps size="small" current={step} style={{ marginBottom: 16 }} items={[{ title: "环境体检" }, { title: "选择模式" }, { title: "下载模型" }, { title: "完成" }]} />
      {body[step]}
      {error && <Alert style={{ marginTop: 12 }} type="error" showIcon title={error} />}
    </Modal>
  );
}
