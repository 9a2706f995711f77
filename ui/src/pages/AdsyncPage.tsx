// Ad creative sync: the plugin's accounts, their actions and form, and the
// synced creatives with their metrics.
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, App as AntApp, Button, Card, Checkbox, Empty, Form, Input, List, Modal, Select, Space, Tag, Typography } from "antd";
import { ReloadOutlined } from "@ant-design/icons";
import { api, message } from "../apiClient.ts";
import { buildUrl } from "../lib/api.ts";
import { confirmDialog } from "../lib/desktop.ts";
import { adPlatforms, adStatusWord, formatBytes, formatCostMicros, platformWord } from "../lib/words.ts";
import { FAST_MS } from "../lib/poll.ts";
import { useShell } from "../shell.tsx";

export interface AdAccount {
  id: string; platform: string; name?: string; enabled: boolean; folder: string; ad_account_ids?: string[] | null;
  last_sync_at?: string; last_error?: string; asset_count?: number;
  has_token?: boolean; has_app?: boolean; has_google_oauth?: boolean; has_ocean?: boolean; has_ocean_token?: boolean;
  has_tencent?: boolean; has_tencent_token?: boolean;
}
interface AdOverview { disabled: boolean; interval: string; lookback_days: number; google_video: string; accounts: AdAccount[] | null }
interface AdAsset {
  id: string; account_id: string; platform: string; type: string; status: string; name?: string; error?: string;
  impressions?: number; clicks?: number; cost_micros?: number; conversions?: number; video_views?: number; bytes?: number;
}
interface Run { ok: boolean; started_at: string; error?: string; stats?: { assets?: number; downloaded?: number; references?: number; failed?: number; insights?: number } }

const OCEAN = ["oceanengine", "qianchuan"];

function credentialSummary(a: AdAccount): string {
  const yes = (b?: boolean) => (b ? "已配置" : "未配置");
  switch (a.platform) {
    case "meta": return `访问令牌${yes(a.has_token)} · 应用${yes(a.has_app)}`;
    case "google": return `OAuth ${yes(a.has_google_oauth)}`;
    case "oceanengine":
    case "qianchuan": return `应用${yes(a.has_ocean)} · 授权${yes(a.has_ocean_token)}`;
    case "tencent": return `应用${yes(a.has_tencent)} · 授权${yes(a.has_tencent_token)}`;
    default: return "";
  }
}

function localTime(s?: string): string {
  if (!s) return "尚未同步";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleString("zh-CN", { hour12: false });
}

type FormValues = Record<string, string | boolean>;

// The body of PUT /api/adsync/accounts from the form.
export function accountBody(v: FormValues): Record<string, unknown> {
  const s = (k: string) => String(v[k] ?? "");
  const body: Record<string, unknown> = {
    id: s("id").trim(), platform: s("platform"), name: s("name").trim(), folder: s("folder").trim(), enabled: !!v.enabled,
    ad_account_ids: s("ad_account_ids").split(",").map((x) => x.trim()).filter(Boolean),
  };
  const fields: Record<string, string[]> = {
    meta: ["token", "app_id", "app_secret"],
    google: ["developer_token", "client_id", "client_secret", "refresh_token", "login_customer_id"],
    oceanengine: ["ocean_app_id", "ocean_secret", "ocean_redirect_uri", "ocean_auth_code"],
    qianchuan: ["ocean_app_id", "ocean_secret", "ocean_redirect_uri", "ocean_auth_code"],
    tencent: ["tencent_client_id", "tencent_client_secret", "tencent_redirect_uri", "tencent_auth_code"],
  };
  for (const k of fields[s("platform")] ?? []) body[k] = s(k);
  return body;
}

// The credential fields a new account, or one whose stored flag says
// none is kept, must have.
export function requiredCredentials(platform: string, existing?: AdAccount): string[] {
  switch (platform) {
    case "meta": return existing?.has_token ? [] : ["token"];
    case "google": return existing?.has_google_oauth ? [] : ["developer_token", "refresh_token"];
    case "oceanengine":
    case "qianchuan": return existing?.has_ocean_token ? [] : ["ocean_auth_code"];
    case "tencent": return existing?.has_tencent_token ? [] : ["tencent_auth_code"];
    default: return [];
  }
}

const LABELS: Record<string, string> = {
  token: "访问令牌", app_id: "应用 ID", app_secret: "应用密钥",
  developer_token: "开发者令牌", client_id: "OAuth 客户端 ID", client_secret: "OAuth 客户端密钥", refresh_token: "刷新令牌", login_customer_id: "管理账号 ID",
  ocean_app_id: "应用 ID", ocean_secret: "应用密钥", ocean_redirect_uri: "回调地址", ocean_auth_code: "授权码",
  tencent_client_id: "应用 ID", tencent_client_secret: "应用密钥", tencent_redirect_uri: "回调地址", tencent_auth_code: "授权码",
};

function AccountForm({ open, account, onClose, onSaved }: { open: boolean; account: AdAccount | null; onClose: () => void; onSaved: () => void }) {
  const [form] = Form.useForm<FormValues>();
  const platform = Form.useWatch("platform", form) as string | undefined;
  const [error, setError] = useState("");
  const [authUrl, setAuthUrl] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    setError("");
    setAuthUrl("");
    form.resetFields();
    form.setFieldsValue(account
      ? { id: account.id, platform: account.platform, name: account.name ?? "", folder: account.folder, enabled: account.enabled,
          ad_account_ids: (account.ad_account_ids ?? []).join(", ") }
      : { platform: "meta", enabled: true });
  }, [open, account, form]);

  const save = async () => {
    const v = form.getFieldsValue(true) as FormValues;
    const missing = ["id", "folder", ...requiredCredentials(String(v.platform), account ?? undefined)]
      .filter((k) => !String(v[k] ?? "").trim());
    if (missing.length) {
      setError("请填写：" + missing.map((k) => (k === "id" ? "账号 ID" : k === "folder" ? "保存目录" : LABELS[k])).join("、"));
      return;
    }
    setBusy(true);
    try {
      await api.put("/api/adsync/accounts", accountBody(v));
      onSaved();
      onClose();
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  const authorize = async () => {
    const v = form.getFieldsValue(true) as FormValues;
    const p = String(v.platform);
    const tencent = p === "tencent";
    const idKey = tencent ? "tencent_client_id" : "ocean_app_id";
    const redirect = String(v[tencent ? "tencent_redirect_uri" : "ocean_redirect_uri"] ?? "").trim();
    const typedId = String(v[idKey] ?? "").trim();
    const body: Record<string, string> = { platform: p };
    if (redirect) body.redirect_uri = redirect;
    if (typedId) body[tencent ? "client_id" : "app_id"] = typedId;
    else if (account) body.account_id = account.id;
    try {
      const r = await api.post<{ url: string }>("/api/adsync/authorize_url", body);
      setAuthUrl(r.url);
    } catch (e) {
      setError(message(e));
    }
  };

  const creds = accountBody({ platform: platform ?? "" });
  const credKeys = Object.keys(creds).filter((k) => LABELS[k]);
  return (
    <Modal title={account ? "编辑账号" : "添加账号"} open={open} onCancel={onClose} onOk={save} confirmLoading={busy} okText="保存">
      <Form form={form} layout="vertical" size="small">
        <Form.Item label="账号 ID" name="id" required><Input disabled={!!account} /></Form.Item>
        <Form.Item label="平台" name="platform"><Select options={adPlatforms.map((p) => ({ value: p, label: platformWord(p) }))} /></Form.Item>
        <Form.Item label="名称" name="name"><Input /></Form.Item>
        <Form.Item label="保存目录" name="folder" required><Input placeholder="素材下载到这个目录" /></Form.Item>
        <Form.Item label="广告账户 ID（逗号分隔）" name="ad_account_ids"><Input /></Form.Item>
        <Form.Item name="enabled" valuePropName="checked"><Checkbox>启用</Checkbox></Form.Item>
        {credKeys.map((k) => (
          <Form.Item key={k} label={LABELS[k]} name={k}>
            <Input placeholder={account ? "留空则保留已存的值" : ""} />
          </Form.Item>
        ))}
        {platform && (OCEAN.includes(platform) || platform === "tencent") && (
          <Space orientation="vertical" style={{ width: "100%" }}>
            <Button onClick={authorize}>获取授权地址</Button>
            {authUrl && <a href={authUrl} target="_blank" rel="noreferrer" style={{ wordBreak: "break-all" }}>{authUrl}</a>}
            <Typography.Text type="secondary">在平台完成授权后，把返回的授权码粘贴到「授权码」一栏。</Typography.Text>
          </Space>
        )}
      </Form>
      {error && <Alert type="error" showIcon title={error} style={{ marginTop: 8 }} />}
    </Modal>
  );
}

export default function AdsyncPage() {
  const shell = useShell();
  const { message: toast } = AntApp.useApp();
  const [overview, setOverview] = useState<AdOverview | null>(null);
  const [error, setError] = useState("");
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [editing, setEditing] = useState<AdAccount | null>(null);
  const [runs, setRuns] = useState<{ id: string; runs: Run[] } | null>(null);
  const [days, setDays] = useState(7);
  const [orderBy, setOrderBy] = useState("spend");
  const [platform, setPlatform] = useState("");
  const [assets, setAssets] = useState<AdAsset[] | null>(null);
  const [assetsError, setAssetsError] = useState("");
  const [assetsReload, setAssetsReload] = useState(0);

  // A failed read is asked for again on the shell's schedule: a request
  // lost on the way (a reset, a changed network) must not leave the page
  // without its accounts, or the previews without their folders.
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => { alive.current = false; };
  }, []);
  const later = (f: () => void) => setTimeout(() => { if (alive.current) f(); }, FAST_MS);

  // Replies can come back in any order; only the last call's may land, or
  // a late older one would show what an action or a filter has replaced.
  const overviewCall = useRef(0);
  const load = useCallback(() => {
    const call = ++overviewCall.current;
    const mine = () => call === overviewCall.current;
    api.get<AdOverview>("/api/adsync/overview").then((o) => { if (mine()) { setOverview(o); setError(""); } },
                                                     (e) => { if (mine()) { setError(message(e)); later(load); } });
  }, []);
  useEffect(load, [load]);

  useEffect(() => {
    let current = true;
    api.get<{ items: AdAsset[] | null }>(buildUrl("/api/adsync/assets", { days, order_by: orderBy, platform: platform || undefined })).then(
      (r) => { if (current) { setAssets(r.items ?? []); setAssetsError(""); } }, (e) => {
        if (current) { setAssetsError(message(e)); later(() => setAssetsReload((n) => n + 1)); }
      });
    return () => { current = false; };
  }, [days, orderBy, platform, assetsReload]);

  useEffect(() => {
    if (!note?.ok) return;
    const t = setTimeout(() => setNote(null), 8000);
    return () => clearTimeout(t);
  }, [note]);

  const after = () => { load(); shell.refresh(); };

  const act = async (a: AdAccount, what: "sync" | "verify" | "delete" | "history") => {
    try {
      if (what === "sync") {
        await api.post(`/api/adsync/accounts/${encodeURIComponent(a.id)}/sync`, {});
        setNote({ ok: true, text: "已提交同步任务（任务队列可见）" });
      } else if (what === "verify") {
        const r = await api.post<{ accounts?: { id: string; name?: string }[] | null }>(`/api/adsync/accounts/${encodeURIComponent(a.id)}/verify`, {});
        const list = r.accounts ?? [];
        setNote({ ok: true, text: `验证通过：${list.length} 个广告账户${list.length ? "（" + list.map((x) => x.name || x.id).join("、") + "）" : ""}` });
      } else if (what === "delete") {
        const ok = await confirmDialog("删除账号", `删除账号 ${a.name || a.id}？已同步的素材和数据仍保留在磁盘上。`, "删除");
        if (!ok) return;
        await api.del(`/api/adsync/accounts/${encodeURIComponent(a.id)}`);
        setNote({ ok: true, text: "已删除账号" });
      } else {
        const r = await api.get<{ runs: Run[] | null }>(buildUrl("/api/adsync/status", { id: a.id }));
        setRuns({ id: a.id, runs: r.runs ?? [] });
        return;
      }
      after();
    } catch (e) {
      setNote({ ok: false, text: message(e) });
    }
  };

  // The file route needs the account's folder, which only the overview
  // gives: until it has come (or when the account is gone) there is no
  // preview to ask for.
  const accountFolder = (id: string) => overview?.accounts?.find((a) => a.id === id)?.folder ?? "";
  const previewOf = (x: AdAsset): string => {
    if (x.type !== "image" || x.status !== "downloaded") return "";
    const folder = accountFolder(x.account_id);
    return folder ? api.media(buildUrl(`/api/adsync/assets/${encodeURIComponent(x.id)}/file`, { path: folder })) : "";
  };

  return (
    <div>
      <Card size="small" style={{ marginBottom: 12 }}>
        <Space wrap>
          {overview && <Tag color={overview.disabled ? "default" : "green"}>{overview.disabled ? "已禁用" : "同步中"}</Tag>}
          {overview && <span>周期 {overview.interval}</span>}
          {overview && <span>回看 {overview.lookback_days} 天</span>}
          {overview && <span>Google 视频：{overview.google_video === "ytdlp" ? "通过 yt-dlp 下载" : "仅引用"}</span>}
          <Button type="primary" onClick={() => { setEditing(null); setFormOpen(true); }}>添加账号</Button>
          <Button icon={<ReloadOutlined />} onClick={() => { load(); setAssetsReload((n) => n + 1); }}>刷新</Button>
        </Space>
      </Card>
      {note && <Alert type={note.ok ? "success" : "error"} showIcon title={note.text} style={{ marginBottom: 12 }} closable onClose={() => setNote(null)} />}
      {error ? <Alert type="error" showIcon title={error} /> : (
        <List
          dataSource={overview?.accounts ?? []}
          locale={{ emptyText: <Empty description="还没有广告账号" /> }}
          renderItem={(a) => (
            <List.Item data-testid="ad-account" actions={[
              <a key="sync" onClick={() => act(a, "sync")}>同步</a>,
              <a key="verify" onClick={() => act(a, "verify")}>验证</a>,
              <a key="edit" onClick={() => { setEditing(a); setFormOpen(true); }}>编辑</a>,
              <a key="history" onClick={() => act(a, "history")}>记录</a>,
              <a key="delete" onClick={() => act(a, "delete")}>删除</a>,
            ]}>
              <div style={{ minWidth: 0 }}>
                <Space size={4} wrap>
                  <Tag color="blue">{platformWord(a.platform)}</Tag>
                  <strong>{a.name || a.id}</strong>
                  {!a.enabled && <Tag>已停用</Tag>}
                  <Typography.Text type="secondary">{a.asset_count ?? 0} 个素材</Typography.Text>
                </Space>
                <div className="tv-ellipsis"><Typography.Text type="secondary">{a.folder} · {(a.ad_account_ids ?? []).join(", ")}</Typography.Text></div>
                <div style={{ fontSize: 12 }}>
                  上次同步 {localTime(a.last_sync_at)} · {credentialSummary(a)}
                  {a.last_error && <Typography.Text type="danger"> · {a.last_error}</Typography.Text>}
                </div>
              </div>
            </List.Item>
          )}
        />
      )}
      <Typography.Title level={5} style={{ marginTop: 16 }}>素材</Typography.Title>
      <div className="tv-toolbar">
        <Select aria-label="天数" value={days} onChange={setDays} style={{ width: 100 }} options={[7, 30, 90].map((d) => ({ value: d, label: `近 ${d} 天` }))} />
        <Select aria-label="排序" value={orderBy} onChange={setOrderBy} style={{ width: 120 }}
                options={[["spend", "按花费"], ["clicks", "按点击"], ["conversions", "按转化"], ["impressions", "按展示"], ["video_views", "按播放"]].map(([v, l]) => ({ value: v, label: l }))} />
        <Select aria-label="平台" value={platform} onChange={setPlatform} style={{ width: 130 }}
                options={[{ value: "", label: "全部平台" }, ...adPlatforms.map((p) => ({ value: p, label: platformWord(p) }))]} />
      </div>
      {assetsError && <Alert type="error" showIcon title={assetsError} />}
      <List
        dataSource={assets ?? []}
        loading={assets === null && !assetsError}
        locale={{ emptyText: <Empty description="没有素材" /> }}
        renderItem={(x) => {
          const preview = previewOf(x);
          return (
            <List.Item data-testid="ad-asset">
              <div className="tv-row" style={{ width: "100%" }}>
                {preview ? <img className="tv-thumb-sm" alt="" loading="lazy" src={preview} /> : <div className="tv-thumb-sm" />}
                <div className="tv-grow">
                  <div className="tv-ellipsis" title={x.error}>{x.name || x.id}</div>
                  <Space size={4} wrap style={{ fontSize: 12 }}>
                    <Tag>{platformWord(x.platform)}</Tag>
                    <Tag>{adStatusWord(x.status)}</Tag>
                    <span>展示 {x.impressions ?? 0}</span><span>点击 {x.clicks ?? 0}</span>
                    <span>花费 {formatCostMicros(x.cost_micros)}</span><span>转化 {x.conversions ?? 0}</span>
                    <span>播放 {x.video_views ?? 0}</span><span>{formatBytes(x.bytes)}</span>
                  </Space>
                </div>
              </div>
            </List.Item>
          );
        }}
      />
      <AccountForm open={formOpen} account={editing} onClose={() => setFormOpen(false)}
                   onSaved={() => { setNote({ ok: true, text: "账号已保存（写回配置文件，热生效）" }); after(); toast.success("已保存"); }} />
      <Modal title={`同步记录 · ${runs?.id ?? ""}`} open={!!runs} onCancel={() => setRuns(null)} footer={null}>
        <List size="small" dataSource={runs?.runs ?? []} locale={{ emptyText: "没有记录" }}
              renderItem={(r) => (
                <List.Item>
                  <div>
                    <Tag color={r.ok ? "green" : "red"}>{r.ok ? "成功" : "失败"}</Tag>{localTime(r.started_at)}
                    <div style={{ fontSize: 12 }}>
                      {/* The service always sends stats, an empty object included; a failed run shows why. */}
                      {r.error || (r.stats ? `素材 ${r.stats.assets ?? 0} · 下载 ${r.stats.downloaded ?? 0} · 引用 ${r.stats.references ?? 0} · 失败 ${r.stats.failed ?? 0} · 数据 ${r.stats.insights ?? 0}` : "")}
                    </div>
                  </div>
                </List.Item>
              )} />
      </Modal>
    </div>
  );
}
