// Settings: the engines (speech, vision, search) saved as one body, the
// folders, the remote token, updates and plugin switches. The `tab` query
// chooses the tab.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useSearchParams } from "react-router-dom";
import {
  Alert, App as AntApp, Button, Input, InputNumber, List, Radio, Segmented, Select, Space, Switch, Tabs, Tag, Typography,
} from "antd";
import { api, message } from "../apiClient.ts";
import { getAutoStart, getServerAddr, inDesktop, setAutoStart, setServerAddr } from "../lib/desktop.ts";
import { isInstallable, saveBlockedReason, speechModelList, type ModelRow } from "../lib/models.ts";
import {
  buildSettingsBody, chooseSpeechModel, IDLE_PRESETS, initialForm, localRandomToken, SETTINGS_TABS, settingsTab, type SettingsForm, type StoredSettings,
} from "../lib/settings.ts";
import { languageWord, modelStateWord } from "../lib/words.ts";
import { useShell } from "../shell.tsx";
import { useThemeChoice } from "../theme.ts";
import LogsTab from "../components/LogsTab.tsx";
import UpdateDialog, { type UpdateStatusView } from "../components/UpdateDialog.tsx";
import VectorEngineCard from "../components/VectorEngineCard.tsx";

interface Catalogue { models: ModelRow[] | null; default_id?: string; active?: Record<string, unknown>; env_locks?: Record<string, string> | null }
const ROUTES = { speech: "/api/models", text: "/api/embed-models", clip: "/api/clip-models" } as const;
type Kind = keyof typeof ROUTES;

function ModelPicker({ kind, list, chosen, onChoose, onChanged }: {
  kind: Kind; list: ModelRow[]; chosen: string; onChoose: (id: string) => void; onChanged: () => void;
}) {
  const [error, setError] = useState("");
  const download = async (id: string, cancel = false) => {
    try {
      await api.request(cancel ? "DELETE" : "POST", `${ROUTES[kind]}/download`, { id });
      setError("");
    } catch (e) {
      setError(message(e));
    }
    onChanged();
  };
  return (
    <>
      {error && <Alert type="error" showIcon title={error} style={{ marginBottom: 8 }} />}
      <Radio.Group value={chosen} style={{ width: "100%" }}
                   onChange={(e) => {
                     const id = e.target.value as string;
                     onChoose(id);
                     if (isInstallable(list.find((m) => m.id === id))) void download(id);
                   }}>
        <List size="small" bordered dataSource={list} locale={{ emptyText: "没有可选的模型" }} renderItem={(m) => {
          const state = m.installation?.state ?? "not_installed";
          return (
            <List.Item actions={[
              isInstallable(m) && <a key="dl" onClick={() => download(m.id)}>下载</a>,
              ["queued", "preparing", "downloading", "extracting", "validating"].includes(state) && <a key="cancel" onClick={() => download(m.id, true)}>取消</a>,
            ].filter(Boolean)}>
              <Radio value={m.id} disabled={!!m.unavailable_reason}>
                <span data-testid="model-name">{m.name}</span> <Tag>{modelStateWord(state)}</Tag>
                {m.unavailable_reason && <Typography.Text type="secondary">{m.unavailable_reason}</Typography.Text>}
              </Radio>
            </List.Item>
          );
        }} />
      </Radio.Group>
    </>
  );
}

function RemoteTab() {
  const [token, setToken] = useState("");
  const [locked, setLocked] = useState(false);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    api.get<{ token: string; env_locked: boolean }>("/api/admin-token").then((r) => { setToken(r.token); setLocked(r.env_locked); },
      (e) => setNote({ ok: false, text: message(e) }));
  }, []);
  const draw = async () => {
    try {
      setToken((await api.post<{ token: string }>("/api/admin-token/random")).token);
    } catch {
      setToken(localRandomToken());
    }
  };
  const save = async () => {
    try {
      const r = await api.put<{ token: string }>("/api/admin-token", { token: token.trim() });
      setToken(r.token);
      if (r.token) api.setToken(r.token);
      setNote({ ok: true, text: r.token ? "已保存；其他设备访问时需要输入这个令牌" : "已清除管理令牌" });
    } catch (e) {
      setNote({ ok: false, text: message(e) });
    }
  };
  return (
    <div data-testid="settings-remote">
      <Typography.Paragraph type="secondary">从其他设备访问面板和接口时需要管理令牌；本机访问不需要。</Typography.Paragraph>
      <Space.Compact style={{ width: "100%", maxWidth: 560 }}>
        <Input aria-label="管理令牌" value={token} onChange={(e) => setToken(e.target.value)} disabled={locked} />
        <Button onClick={draw} disabled={locked}>随机生成</Button>
        <Button type="primary" onClick={save} disabled={locked}>保存</Button>
      </Space.Compact>
      {locked && <Alert style={{ marginTop: 12 }} type="info" showIcon title="TAVIK_ADMIN_TOKEN 已锁定该设置，请修改环境变量并重启" />}
      {note && <Alert style={{ marginTop: 12 }} type={note.ok ? "success" : "error"} showIcon title={note.text} />}
    </div>
  );
}

function LabTab() {
  const shell = useShell();
  const [error, setError] = useState("");
  const toggle = async (id: string, enabled: boolean) => {
    try {
      await api.put("/api/plugins", { id, enabled });
      setError("");
    } catch (e) {
      setError(message(e));
    }
    shell.reloadPlugins();
  };
  return (
    <div data-testid="settings-lab">
      {error && <Alert type="error" showIcon title={error} style={{ marginBottom: 8 }} />}
      <List bordered dataSource={shell.plugins} locale={{ emptyText: "没有插件" }} renderItem={(p) => (
        <List.Item actions={[<Switch key="s" aria-label={p.name} checked={p.enabled} onChange={(on) => toggle(p.id, on)} />]}>
          <div>
            <strong>{p.name}</strong> {p.lab && <Tag>实验</Tag>}{p.pending_restart && <Tag color="orange">重启后生效</Tag>}
            {p.description && <div><Typography.Text type="secondary">{p.description}</Typography.Text></div>}
          </div>
        </List.Item>
      )} />
    </div>
  );
}

// The updater's versions (the check's reply until the shell polls again)
// and the update dialog, which a browser opens only from here.
function UpdateTab() {
  const shell = useShell();
  const { message: toast } = AntApp.useApp();
  const [checked, setChecked] = useState<UpdateStatusView | null>(null);
  const [open, setOpen] = useState(false);
  const u = checked ?? (shell.update as UpdateStatusView | null);
  const check = () => api.post<UpdateStatusView>("/api/update/check").then((r) => {
    setChecked(r);
    toast.success(r.update_available ? `发现新版本 ${r.latest_version}` : "已是最新版本");
  }, (e) => toast.error(message(e)));
  return (
    <Space orientation="vertical" data-testid="settings-update">
      <span>当前版本 {u?.current_version || shell.overview?.version || "—"}</span>
      {u?.latest_version && <span>最新版本 {u.latest_version}{u.update_available ? "（可更新）" : ""}</span>}
      <Space wrap>
        <Button onClick={check}>检查更新</Button>
        <Button onClick={() => setOpen(true)}>更新详情</Button>
      </Space>
      <UpdateDialog open={open} onClose={() => setOpen(false)} />
    </Space>
  );
}

function GeneralTab() {
  const [auto, setAuto] = useState<boolean | null>(null);
  const [addr, setAddr] = useState("");
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    getAutoStart().then(setAuto, (e) => setNote({ ok: false, text: message(e) }));
    getServerAddr().then(setAddr, () => undefined);
  }, []);
  return (
    <Space orientation="vertical" data-testid="settings-general">
      <Space><Switch aria-label="开机自启" checked={!!auto} loading={auto === null}
                     onChange={(on) => setAutoStart(on).then(() => setAuto(on), (e) => setNote({ ok: false, text: message(e) }))} />开机时自动启动</Space>
      <Space.Compact>
        <Input aria-label="服务地址" value={addr} onChange={(e) => setAddr(e.target.value)} />
        <Button onClick={() => setServerAddr(addr).then(() => setNote({ ok: true, text: "已保存，下次启动生效" }), (e) => setNote({ ok: false, text: message(e) }))}>保存地址</Button>
      </Space.Compact>
      {note && <Alert type={note.ok ? "success" : "error"} showIcon title={note.text} />}
    </Space>
  );
}

export default function SettingsPage() {
  const shell = useShell();
  const { message: toast } = AntApp.useApp();
  const [theme, chooseTheme] = useThemeChoice();
  const [params, setParams] = useSearchParams();
  const desktop = inDesktop();
  const tab = settingsTab(params.get("tab"), desktop);
  const [stored, setStored] = useState<StoredSettings | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [lists, setLists] = useState<Partial<Record<Kind, Catalogue>>>({});
  const [speechFilter, setSpeechFilter] = useState<{ language?: string; family?: string; text: string }>({ text: "" });
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    shell.setModelsEager(true);
    return () => shell.setModelsEager(false);
  }, [shell]);

  const loadLists = useCallback(() => {
    for (const kind of Object.keys(ROUTES) as Kind[]) {
      api.get<Catalogue>(ROUTES[kind]).then((c) => setLists((l) => ({ ...l, [kind]: c })), () => undefined);
    }
  }, []);
  useEffect(() => {
    api.get<StoredSettings>("/api/settings").then((s) => { setStored(s); setForm(initialForm(s)); },
      (e) => setResult({ ok: false, text: message(e) }));
    loadLists();
  }, [loadLists]);
  // Installations move on; the lists follow the shell's model polling.
  useEffect(loadLists, [shell.models, loadLists]);

  const set = (patch: Partial<SettingsForm>) => setForm((f) => (f ? { ...f, ...patch } : f));
  const speech = useMemo(() => lists.speech?.models ?? [], [lists.speech]);
  // The filters offer what the catalogue holds, in its order.
  const speechLanguages = useMemo(() => Array.from(new Set(speech.flatMap((m) => m.languages ?? []))), [speech]);
  const speechFamilies = useMemo(() => Array.from(new Set(speech.flatMap((m) => (m.family ? [m.family] : [])))), [speech]);
  const reason = useMemo(() => form && stored ? saveBlockedReason({
    loading: !lists.speech,
    speechLocal: (stored.asr?.backend ?? "local") === "local" || !stored.asr?.backend,
    speechChosen: form.asrLocalModel, speechInUse: String(stored.asr?.local_model ?? ""), speech,
    textLocal: form.searchMode === "separate" && form.textEngineOn && !form.textRemote, textChosen: form.textLocalModel, text: lists.text?.models ?? [],
    clipLocal: form.searchMode === "separate" && form.clipOn, clipChosen: form.clipModel, clip: lists.clip?.models ?? [],
  }) : "引擎状态还在加载，稍候可保存", [form, stored, lists, speech]);

  const save = async () => {
    if (!form || !stored) return;
    setSaving(true);
    try {
      const r = await api.put<StoredSettings>("/api/settings", buildSettingsBody(stored, form));
      setStored(r);
      setForm(initialForm(r));
      setResult({ ok: true, text: "已保存，立即生效；已有视频不会自动重建索引" });
      loadLists();
    } catch (e) {
      setResult({ ok: false, text: "保存失败：" + message(e) });
    } finally {
      setSaving(false);
    }
  };

  const saveBar = (
    <div style={{ marginTop: 16 }}>
      <Space wrap>
        <Button type="primary" onClick={save} loading={saving} disabled={!!reason}>保存设置</Button>
        {reason && <Typography.Text type="warning" data-testid="save-reason">{reason}</Typography.Text>}
      </Space>
      {result && <Alert style={{ marginTop: 12 }} type={result.ok ? "success" : "error"} showIcon title={result.text} />}
    </div>
  );

  const engine = (children: React.ReactNode) => form ? <div>{children}{saveBar}</div> : (result ? <Alert type="error" showIcon title={result.text} /> : null);

  const content: Record<string, React.ReactNode> = {
    general: <GeneralTab />,
    experience: (
      <Space><span>外观</span>
        <Segmented value={theme} onChange={(v) => chooseTheme(v as "light" | "dark" | "system")}
                   options={[{ label: "浅色", value: "light" }, { label: "深色", value: "dark" }, { label: "跟随系统", value: "system" }]} />
      </Space>
    ),
    asr: engine(form && (
      <>
        <Space wrap style={{ marginBottom: 8 }}>
          <Select aria-label="语言" placeholder="全部语言" allowClear showSearch optionFilterProp="label" style={{ width: 140 }}
                  value={speechFilter.language} onChange={(v?: string) => setSpeechFilter((f) => ({ ...f, language: v }))}
                  options={speechLanguages.map((l) => ({ value: l, label: languageWord(l) === l ? l : `${languageWord(l)} ${l}` }))} />
          <Select aria-label="系列" placeholder="全部系列" allowClear style={{ width: 160 }}
                  value={speechFilter.family} onChange={(v?: string) => setSpeechFilter((f) => ({ ...f, family: v }))}
                  options={speechFamilies.map((f) => ({ value: f, label: f }))} />
          <Input aria-label="筛选语音模型" placeholder="按名称、语言或系列筛选" allowClear style={{ width: 240 }}
                 value={speechFilter.text} onChange={(e) => setSpeechFilter((f) => ({ ...f, text: e.target.value }))} />
        </Space>
        <ModelPicker kind="speech" list={speechModelList(speech, speechFilter)} chosen={form.asrLocalModel} onChanged={loadLists}
                     onChoose={(id) => setForm((f) => (f ? chooseSpeechModel(f, id, lists.speech?.env_locks) : f))} />
      </>
    )),
    vlm: engine(form && (
      <Space orientation="vertical" style={{ width: "100%", maxWidth: 640 }}>
        <Space><Switch aria-label="画面理解服务" checked={form.vlmOn} onChange={(on) => set({ vlmOn: on })} />画面理解服务（OpenAI 兼容接口）</Space>
        {form.vlmOn && (["base_url", "api_key", "model"] as const).map((k) => (
          <Input key={k} aria-label={k} addonBefore={k} value={String(form.vlm[k] ?? "")} onChange={(e) => set({ vlm: { ...form.vlm, [k]: e.target.value } })} />
        ))}
        <Space><Switch aria-label="自动生成源文件" checked={form.describeAuto} onChange={(on) => set({ describeAuto: on })} />索引完成后自动生成视频源文件</Space>
        <Space wrap>
          <Segmented value={form.idleMode} onChange={(v) => set({ idleMode: v as "anytime" | "window" })}
                     options={[{ label: "随时生成", value: "anytime" }, { label: "只在空闲时段", value: "window" }]} />
          {form.idleMode === "window" && (
            <Select aria-label="空闲时段" style={{ width: 150 }} value={form.idleWindow} onChange={(v) => set({ idleWindow: v })}
                    options={Array.from(new Set([form.idleWindow, ...IDLE_PRESETS])).map((w) => ({ value: w, label: w }))} />
          )}
          {form.idleMode === "window" && <Space><Switch aria-label="索引也只在空闲时段" checked={form.idleLimitIndex} onChange={(on) => set({ idleLimitIndex: on })} />索引也只在空闲时段</Space>}
        </Space>
      </Space>
    )),
    search: engine(form && (
      <Space orientation="vertical" style={{ width: "100%" }}>
        <Segmented value={form.searchMode} onChange={(v) => set({ searchMode: v as SettingsForm["searchMode"] })}
                   options={[{ label: "统一多模态", value: "multimodal" }, { label: "语义 + 画面", value: "separate" }, { label: "仅关键词", value: "keyword" }]} />
        {form.searchMode === "multimodal" && (
          <Space wrap>
            <span>向量维度</span><InputNumber aria-label="向量维度" min={64} step={64} value={form.dim ?? 256} onChange={(v) => set({ dim: v })} />
            <Switch aria-label="音频" checked={form.audio} onChange={(on) => set({ audio: on })} /><span>音频</span>
          </Space>
        )}
        {form.searchMode === "separate" && (
          <>
            <Space wrap><Switch aria-label="语义搜索" checked={form.textEngineOn} onChange={(on) => set({ textEngineOn: on })} />语义搜索
              {form.textEngineOn && <><Switch aria-label="使用远程服务" checked={form.textRemote} onChange={(on) => set({ textRemote: on })} />使用远程服务</>}</Space>
            {form.textEngineOn && !form.textRemote && (
              <ModelPicker kind="text" list={lists.text?.models ?? []} chosen={form.textLocalModel} onChanged={loadLists} onChoose={(id) => set({ textLocalModel: id })} />
            )}
            <Space wrap><Switch aria-label="画面搜索" checked={form.clipOn} onChange={(on) => set({ clipOn: on })} />画面搜索（CLIP）
              {form.clipOn && <><Switch aria-label="文字查画面" checked={form.clipTextQuery} onChange={(on) => set({ clipTextQuery: on })} />文字查画面</>}</Space>
            {form.clipOn && (
              <ModelPicker kind="clip" list={lists.clip?.models ?? []} chosen={form.clipModel} onChanged={loadLists} onChoose={(id) => set({ clipModel: id })} />
            )}
          </>
        )}
        <VectorEngineCard />
      </Space>
    )),
    folders: (
      <List bordered dataSource={shell.folders} locale={{ emptyText: "还没有视频目录" }} renderItem={(f) => (
        <List.Item actions={[<a key="re" onClick={() => api.post("/api/describe/reanalyze", { folders: [f.path] }).then(() => toast.success("已提交重新分析"), (e) => toast.error(message(e)))}>重新分析</a>]}>
          <div><div>{f.path}</div><Typography.Text type="secondary">{f.stats.total} 个视频 · 已完成 {f.stats.done}{f.no_vlm ? " · 跳过画面描述" : ""}</Typography.Text></div>
        </List.Item>
      )} />
    ),
    logs: <LogsTab />,
    remote: <RemoteTab />,
    update: <UpdateTab />,
    lab: <LabTab />,
  };

  return (
    <Tabs activeKey={tab} onChange={(k) => setParams({ tab: k })} destroyOnHidden
          items={SETTINGS_TABS.filter((t) => desktop || !t.desktopOnly).map((t) => ({ key: t.key, label: t.label, children: content[t.key] }))} />
  );
}
