// Connecting assistants: skills, the MCP entry and access keys, chosen by
// the `tab` query.
import { useSearchParams } from "react-router-dom";
import { Tabs, Typography } from "antd";
import { useShell } from "../shell.tsx";

const TABS = [
  { key: "skill", label: "技能 Skill" },
  { key: "mcp", label: "MCP 接入" },
  { key: "apikey", label: "访问密钥" },
];

export default function AccessPage() {
  const shell = useShell();
  const [params, setParams] = useSearchParams();
  const raw = params.get("tab") ?? "";
  const tab = TABS.some((t) => t.key === raw) ? raw : "skill";
  const addr = shell.overview?.addr ?? location.host;
  return (
    <Tabs
      activeKey={tab}
      onChange={(k) => setParams({ tab: k })}
      items={TABS.map((t) => ({
        key: t.key,
        label: t.label,
        children: (
          <div data-testid={"access-" + t.key}>
            {t.key === "mcp" && (
              <Typography.Paragraph>
                MCP 地址：<Typography.Text code copyable>{`http://${addr.startsWith(":") ? "127.0.0.1" + addr : addr}/mcp`}</Typography.Text>
                ，共 {shell.tools.length} 个工具。
              </Typography.Paragraph>
            )}
            {t.key !== "mcp" && <Typography.Paragraph type="secondary">{t.label}</Typography.Paragraph>}
          </div>
        ),
      }))}
    />
  );
}
