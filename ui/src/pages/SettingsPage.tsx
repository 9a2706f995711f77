// Settings: the engines, the vector store, the log, the token and the
// plugins. Its tabs are chosen by the `tab` query.
import { useEffect } from "react";
import { useSearchParams } from "react-router-dom";
import { Descriptions, Tabs } from "antd";
import { useShell } from "../shell.tsx";
import { backendWord } from "../lib/words.ts";

const TABS = [
  { key: "search", label: "搜索引擎" },
  { key: "asr", label: "语音转写" },
  { key: "describe", label: "源文件生成" },
  { key: "remote", label: "远程访问" },
  { key: "lab", label: "实验室" },
];
// Older addresses name tabs that were merged.
const ALIASES: Record<string, string> = { embed: "search", clip: "search", engine: "search", token: "remote" };

export default function SettingsPage() {
  const shell = useShell();
  const [params, setParams] = useSearchParams();
  const raw = params.get("tab") ?? "";
  const tab = TABS.some((t) => t.key === (ALIASES[raw] ?? raw)) ? (ALIASES[raw] ?? raw) : "search";
  useEffect(() => {
    shell.setModelsEager(true);
    return () => shell.setModelsEager(false);
  }, [shell]);
  const o = shell.overview;
  return (
    <Tabs
      activeKey={tab}
      onChange={(k) => setParams({ tab: k })}
      items={TABS.map((t) => ({
        key: t.key,
        label: t.label,
        children: (
          <Descriptions size="small" column={1} bordered>
            <Descriptions.Item label="语音转写">{backendWord(o?.asr.backend)} {o?.asr.model ?? ""}</Descriptions.Item>
            <Descriptions.Item label="语义搜索">{backendWord(o?.embedding.backend)} {o?.embedding.model ?? ""}</Descriptions.Item>
            <Descriptions.Item label="多模态">{backendWord(o?.multimodal.backend)} {o?.multimodal.model ?? ""}</Descriptions.Item>
            <Descriptions.Item label="版本">{o?.version ?? "—"}</Descriptions.Item>
          </Descriptions>
        ),
      }))}
    />
  );
}
