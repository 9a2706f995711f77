// One video's details: the player, its source file, similar videos and
// shots, and clip export.
import { useEffect, useRef, useState } from "react";
import { Alert, Button, Drawer, Empty, InputNumber, List, Space, Spin, Tabs, Typography } from "antd";
import { api, gridUrl, message, videoUrl } from "../apiClient.ts";
import { buildUrl } from "../lib/api.ts";
import { saveDownload } from "../lib/desktop.ts";
import { clipFileName, formatDuration } from "../lib/words.ts";
import type { DescribeState, SimilarReply } from "../types.ts";
import Thumb from "./Thumb.tsx";
import { useNarrow } from "../theme.ts";
import { useShell } from "../shell.tsx";

export interface DrawerVideo {
  folder: string; video_id: string; filename: string; duration_sec?: number; describe?: DescribeState | null;
}

// Asks for the video's source file; `redo` writes it again over a finished one.
export async function describeVideo(v: { folder: string; video_id: string }, redo: boolean) {
  const url = buildUrl(`/api/videos/${v.video_id}/describe`, { path: v.folder, force: redo ? 1 : undefined });
  return api.post<{ task_id?: string; state?: string }>(url);
}

// Fetches a clip of the video and saves it under its clip name; where it
// went (in a browser only the name).
export async function exportClip(v: { folder: string; video_id: string; filename: string }, start: number,
                                 end: number): Promise<string> {
  const url = buildUrl(`/api/videos/${v.video_id}/clip`, { path: v.folder, start, end });
  return saveDownload(await api.blob(url), clipFileName(v.filename, start, end));
}

function SourceTab({ v }: { v: DrawerVideo }) {
  const [xml, setXml] = useState<string | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api.get<{ xml: string }>(buildUrl(`/api/videos/${v.video_id}/source`, { path: v.folder })).then(
      (r) => setXml(r.xml), (e) => setError(message(e)));
  }, [v.folder, v.video_id]);
  if (error) return <Alert type="info" showIcon title={error} />;
  if (xml === null) return <Spin />;
  return (
    <>
      <Button href={videoUrl(v.video_id, "source/download", v.folder)} style={{ marginBottom: 8 }}>下载源文件</Button>
      <pre className="tv-pre" data-testid="source-xml">{xml}</pre>
    </>
  );
}

function SimilarTab({ v, onSeek }: { v: DrawerVideo; onSeek: (t: number) => void }) {
  const [reply, setReply] = useState<SimilarReply | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api.get<SimilarReply>(buildUrl(`/api/videos/${v.video_id}/similar`, { path: v.folder })).then(setReply, (e) => setError(message(e)));
  }, [v.folder, v.video_id]);
  if (error) return <Alert type="error" showIcon title={error} />;
  if (!reply) return <Spin />;
  return (
    <>
      <Typography.Title level={5}>相似视频</Typography.Title>
      <List size="small" dataSource={reply.similar_videos ?? []} locale={{ emptyText: "没有相似视频" }}
            renderItem={(s) => (
              <List.Item>
                <div className="tv-row" style={{ width: "100%" }}>
                  {s.grid_image && <Thumb src={gridUrl(s.video_id, s.folder, s.grid_image)} />}
                  <div className="tv-grow">
                    <div className="tv-ellipsis">{s.title || s.filename}</div>
                    <Typography.Text type="secondary">相似度 {s.score.toFixed(2)} {s.match_reason ?? ""}</Typography.Text>
                  </div>
                </div>
              </List.Item>
            )} />
      <Typography.Title level={5}>相似镜头</Typography.Title>
      <List size="small" dataSource={reply.similar_clips ?? []} locale={{ emptyText: "没有相似镜头" }}
            renderItem={(c) => (
              <List.Item>
                <div className="tv-row" style={{ width: "100%" }}>
                  {c.grid_image && <Thumb src={gridUrl(c.video_id, c.folder, c.grid_image)} />}
                  <div className="tv-grow">
                    <div className="tv-ellipsis">{c.filename} · {formatDuration(c.start_sec)}–{formatDuration(c.end_sec)}</div>
                    <Typography.Text type="secondary" className="tv-ellipsis">{c.text}</Typography.Text>
                  </div>
                  {c.video_id === v.video_id && <Button size="small" onClick={() => onSeek(c.start_sec)}>跳到</Button>}
                </div>
              </List.Item>
            )} />
    </>
  );
}

export default function VideoDrawer({ video, at, onClose }: { video: DrawerVideo | null; at?: number; onClose: () => void }) {
  const narrow = useNarrow();
  const shell = useShell();
  const player = useRef<HTMLVideoElement>(null);
  const [start, setStart] = useState<number>(0);
  const [end, setEnd] = useState<number>(5);
  const [busy, setBusy] = useState(false);
  const [clipMsg, setClipMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const [describing, setDescribing] = useState(false);
  const [describeMsg, setDescribeMsg] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    const s = Math.max(0, Math.floor((at ?? 0) * 10) / 10);
    setStart(s);
    setEnd(Math.round((s + 5) * 10) / 10);
    setClipMsg(null);
    setDescribeMsg(null);
  }, [video, at]);

  const redo = video?.describe?.status === "done";
  const doDescribe = async () => {
    if (!video) return;
    setDescribing(true);
    setDescribeMsg(null);
    try {
      await describeVideo(video, redo);
      setDescribeMsg({ ok: true, text: "已提交生成源文件" });
      shell.refresh();
    } catch (e) {
      setDescribeMsg({ ok: false, text: message(e) });
    } finally {
      setDescribing(false);
    }
  };

  const seek = (t: number) => {
    if (player.current) player.current.currentTime = t;
  };

  const doExport = async () => {
    if (!video) return;
    setBusy(true);
    setClipMsg(null);
    try {
      setClipMsg({ ok: true, text: "已导出 " + (await exportClip(video, start, end)) });
    } catch (e) {
      setClipMsg({ ok: false, text: message(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Drawer open={!!video} onClose={onClose} size={narrow ? "100%" : 720} title={video?.filename} destroyOnHidden>
      {video && (
        <>
          <video
            ref={player}
            data-testid="player"
            controls
            preload="metadata"
            style={{ width: "100%", maxHeight: 400, background: "#000" }}
            src={videoUrl(video.video_id, "file", video.folder)}
            onLoadedMetadata={() => at && seek(at)}
          />
          <Space wrap style={{ margin: "12px 0" }}>
            <span>导出片段</span>
            <InputNumber aria-label="开始秒" min={0} step={0.5} value={start} onChange={(v) => setStart(v ?? 0)} suffix="s" />
            <InputNumber aria-label="结束秒" min={0} step={0.5} value={end} onChange={(v) => setEnd(v ?? 0)} suffix="s" />
            <Button onClick={() => player.current && setStart(Math.round(player.current.currentTime * 10) / 10)}>以当前为起点</Button>
            <Button type="primary" loading={busy} onClick={doExport} disabled={end <= start}>导出 MP4</Button>
          </Space>
          {clipMsg && <Alert type={clipMsg.ok ? "success" : "error"} showIcon title={clipMsg.text} style={{ marginBottom: 12 }} />}
          <Space wrap style={{ marginBottom: 12 }}>
            <Button loading={describing} onClick={doDescribe} data-testid="drawer-describe">{redo ? "重新生成源文件" : "生成源文件"}</Button>
          </Space>
          {describeMsg && (
            <Alert type={describeMsg.ok ? "success" : "error"} showIcon title={describeMsg.text} style={{ marginBottom: 12 }}
                   data-testid="drawer-describe-result" />
          )}
          <Tabs
            items={[
              { key: "source", label: "源文件", children: <SourceTab v={video} /> },
              { key: "similar", label: "相似", children: <SimilarTab v={video} onSeek={seek} /> },
            ]}
          />
        </>
      )}
      {!video && <Empty />}
    </Drawer>
  );
}
