// Connecting assistants: the built-in skills, the MCP entry and the MCP
// access keys. The `tab` query chooses the tab.
import { useCallback, useEffect, useState } from "react";
import { useSearchParams } from "react-router-dom";
import { Alert, Button, Checkbox, Input, List, Space, Switch, Tabs, Tag, Typography } from "antd";
import { api, message } from "../apiClient.ts";
import { preselectTargets, skillInstallBody, type InstallTarget } from "../lib/access.ts";
import { inDesktop, saveTextFile } from "../lib/desktop.ts";
import { useShell } from "../shell.tsx";
import { builtinSkills } from "../skills.ts";

const TABS = [
  { key: "skill", label: "技能 Skill" },
  { key: "mcp", label: "MCP 接入" },
  { key: "apikey", label: "访问密钥" },
];

interface Target extends InstallTarget { desc?: string; config_path?: string; resolved_dir?: string }

function TargetList({ targets, chosen, onChange }: { targets: Target[]; chosen: string[]; onChange: (ids: string[]) => void }) {
  return (
    <Checkbox.Group value={chosen} onChange={(v) => onChange(v as string[])} style={{ display: "block" }}>
      <List size="small" bordered dataSource={targets} renderItem={(t) => (
        <List.Item>
          <Checkbox value={t.id}>
            {t.name} {t.env_detected && <Tag color="green">已检测到</Tag>}{t.installed && <Tag color="blue">已安装</Tag>}
          </Checkbox>
          <Typography.Text type="secondary" className="tv-ellipsis" style={{ maxWidth: "50%" }}>{t.config_path ?? t.resolved_dir ?? ""}</Typography.Text>
        </List.Item>
      )} />
    </Checkbox.Group>
  );
}

// One item of an install reply: which target, where, and how it went.
interface InstallItem { target_id: string; target_name?: string; skill_id?: string; path?: string; success: boolean; updated?: boolean; error?: string }
interface InstallReply { total: number; installed: number; failed: number; results: InstallItem[] | null }
type Outcome = { ok: boolean; text: string; items?: InstallItem[] };

// The reply as the page shows it: the summary only when every item
// succeeded, else which ones did and each failure with its own words.
function outcomeOf(r: InstallReply, allDone: string): Outcome {
  const items = r.results ?? [];
  if (r.failed === 0 && items.every((i) => i.success)) return { ok: true, text: allDone, items };
  const done = items.filter((i) => i.success).length;
  return { ok: false, text: done ? `${done} 项成功，${items.length - done} 项失败` : `全部 ${items.length} 项失败`, items };
}

function itemName(i: InstallItem): string {
  return (i.target_name || i.target_id) + (i.skill_id ? " · " + i.skill_id : "");
}

function InstallOutcome({ outcome }: { outcome: Outcome }) {
  const items = outcome.items ?? [];
  const failed = items.filter((i) => !i.success);
  const done = items.filter((i) => i.success);
  return (
    <div style={{ marginTop: 12 }} data-testid="install-outcome">
      <Alert type={outcome.ok ? "success" : failed.length && done.length ? "warning" : "error"} showIcon title={outcome.text} />
      {!outcome.ok && done.length > 0 && (
        <List size="small" style={{ marginTop: 8 }} header="已完成" dataSource={done} renderItem={(i) => (
          <List.Item data-testid="install-done">
            <span>{itemName(i)}</span>
            <Typography.Text type="secondary" className="tv-ellipsis" style={{ maxWidth: "50%" }}>{i.path}</Typography.Text>
          </List.Item>
        )} />
      )}
      {failed.length > 0 && (
        <List size="small" style={{ marginTop: 8 }} header="失败" dataSource={failed} renderItem={(i) => (
          <List.Item data-testid="install-failed" style={{ display: "block" }}>
            <strong>{itemName(i)}</strong>
            {i.path && <Typography.Text type="secondary"> {i.path}</Typography.Text>}
            <pre className="tv-pre" style={{ whiteSpace: "pre-wrap", margin: "4px 0 0" }}>{i.error ?? "失败"}</pre>
          </List.Item>
        )} />
      )}
    </div>
  );
}

function SkillTab() {
  const [targets, setTargets] = useState<Target[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const ids = Object.keys(builtinSkills).sort();
  const [skills, setSkills] = useState<string[]>(ids);
  const [custom, setCustom] = useState("");
  const [result, setResult] = useState<Outcome | null>(null);
  useEffect(() => {
    api.get<{ targets: Target[] | null }>("/api/skills/targets").then((r) => {
      const list = r.targets ?? [];
      setTargets(list);
      setChosen(preselectTargets(list, "first3"));
    }, (e) => setResult({ ok: false, text: message(e) }));
  }, []);
  const install = async () => {
    try {
      const r = await api.post<InstallReply>("/api/skills/install", skillInstallBody(skills, builtinSkills, chosen, custom.split("\n")));
      setResult(outcomeOf(r, "技能已安装"));
    } catch (e) {
      setResult({ ok: false, text: message(e) });
    }
  };
  return (
    <div data-testid="access-skill">
      <Typography.Paragraph type="secondary">把内置技能文档装进 AI 助手的技能目录，助手就知道如何使用 Tavik。</Typography.Paragraph>
      <Checkbox.Group value={skills} onChange={(v) => setSkills(v as string[])} options={ids} style={{ marginBottom: 12 }} />
      <TargetList targets={targets} chosen={chosen} onChange={setChosen} />
      <Input.TextArea aria-label="自定义目录" style={{ marginTop: 12 }} rows={2} placeholder="自定义技能目录，每行一个（可选）" value={custom} onChange={(e) => setCustom(e.target.value)} />
      <Space wrap style={{ marginTop: 12 }}>
        <Button type="primary" onClick={install} disabled={skills.length === 0 || (chosen.length === 0 && !custom.trim())}>安装技能</Button>
        {inDesktop() && ids.map((id) => (
          <Button key={id} onClick={() => saveTextFile("SKILL.md", "保存 " + id, builtinSkills[id]).catch((e) => setResult({ ok: false, text: message(e) }))}>
            另存 {id}/SKILL.md
          </Button>
        ))}
      </Space>
      {result && <InstallOutcome outcome={result} />}
    </div>
  );
}

function McpTab() {
  const shell = useShell();
  const [targets, setTargets] = useState<Target[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [result, setResult] = useState<Outcome | null>(null);
  const load = useCallback(() => {
    api.get<{ targets: Target[] | null }>("/api/mcp/targets").then((r) => {
      const list = r.targets ?? [];
      setTargets(list);
      setChosen((c) => (c.length ? c : preselectTargets(list, "all")));
    }, (e) => setResult({ ok: false, text: message(e) }));
  }, []);
  useEffect(load, [load]);
  const addr = shell.overview?.addr ?? location.host;
  const install = async () => {
    try {
      const r = await api.post<InstallReply>("/api/mcp/install", { target_ids: chosen });
      setResult(outcomeOf(r, "已写入 MCP 配置，重启对应的 AI 助手后生效"));
      load();
    } catch (e) {
      setResult({ ok: false, text: message(e) });
    }
  };
  return (
    <div data-testid="access-mcp">
      <Typography.Paragraph>
        MCP 地址：<Typography.Text code copyable>{`http://${addr.startsWith(":") ? "127.0.0.1" + addr : addr}/mcp`}</Typography.Text>，共 {shell.tools.length} 个工具。
      </Typography.Paragraph>
      <TargetList targets={targets} chosen={chosen} onChange={setChosen} />
      <Button type="primary" style={{ marginTop: 12 }} onClick={install} disabled={chosen.length === 0}>写入 MCP 配置</Button>
      {result && <InstallOutcome outcome={result} />}
    </div>
  );
}

interface KeyView { id: string; name: string; key: string; created_at: string; last_used?: string }
interface AuthReply { enabled: boolean; keys: KeyView[] | null; auto_disabled?: boolean }

function KeysTab() {
  const [auth, setAuth] = useState<AuthReply | null>(null);
  const [name, setName] = useState("");
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    api.get<AuthReply>("/api/mcpauth").then(setAuth, (e) => setNote({ ok: false, text: message(e) }));
  }, []);
  const run = async (call: () => Promise<AuthReply>, ok?: string) => {
    try {
      const r = await call();
      setAuth(r);
      setNote(r.auto_disabled ? { ok: true, text: "已删除最后一个密钥，MCP 访问校验已自动关闭" } : ok ? { ok: true, text: ok } : null);
    } catch (e) {
      setNote({ ok: false, text: message(e) });
    }
  };
  return (
    <div data-testid="access-apikey">
      <Space style={{ marginBottom: 12 }}>
        <Switch aria-label="MCP 访问校验" checked={!!auth?.enabled} onChange={(on) => run(() => api.put<AuthReply>("/api/mcpauth", { enabled: on }))} />
        <span>MCP 访问校验{auth?.enabled ? "已开启：请求需带访问密钥" : "未开启"}</span>
      </Space>
      <Space.Compact style={{ width: "100%", marginBottom: 12 }}>
        <Input aria-label="密钥名称" placeholder="密钥名称，例如 Claude" value={name} onChange={(e) => setName(e.target.value)} />
        <Button type="primary" onClick={() => run(() => api.post<AuthReply>("/api/mcpauth/keys", { name: name.trim() }), "已创建密钥").then(() => setName(""))}>创建密钥</Button>
      </Space.Compact>
      <List size="small" bordered dataSource={auth?.keys ?? []} locale={{ emptyText: "还没有访问密钥" }} renderItem={(k) => (
        <List.Item actions={[<Button key="del" type="link" size="small" onClick={() => run(() => api.del<AuthReply>(`/api/mcpauth/keys/${encodeURIComponent(k.id)}`), "已删除密钥")}>删除</Button>]}>
          <div style={{ minWidth: 0 }}>
            <strong>{k.name}</strong> <Typography.Text code copyable>{k.key}</Typography.Text>
            <div><Typography.Text type="secondary" style={{ fontSize: 12 }}>创建于 {k.created_at}{k.last_used ? " · 最近使用 " + k.last_used : ""}</Typography.Text></div>
          </div>
        </List.Item>
      )} />
      {note && <Alert style={{ marginTop: 12 }} type={note.ok ? "success" : "error"} showIcon title={note.text} />}
    </div>
  );
}

export default function AccessPage() {
  const [params, setParams] = useSearchParams();
  const raw = params.get("tab") ?? "";
  const tab = TABS.some((t) => t.key === raw) ? raw : "skill";
  const body = (key: string) => (key === "skill" ? <SkillTab /> : key === "mcp" ? <McpTab /> : <KeysTab />);
  return (
    <Tabs activeKey={tab} onChange={(k) => setParams({ tab: k })} destroyOnHidden
          items={TABS.map((t) => ({ key: t.key, label: t.label, children: body(t.key) }))} />
  );
}
