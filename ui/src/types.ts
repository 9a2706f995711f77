// The shapes of the admin API's replies that the panel reads.

export interface TaskProgress { total: number; done: number; skipped: number; failed: number; elapsed_ms?: number; current_file?: string }
export interface TaskView {
  id: string; seq?: number; kind: string; folder: string; path?: string; video_id?: string; target?: string;
  state: string; no_vlm: boolean; manual?: boolean; waiting_idle?: boolean; error?: string;
  progress: TaskProgress; logs_tail: string[] | null; created_at?: string; started_at?: string; finished_at?: string;
}
export interface TaskPage { tasks: TaskView[]; total: number; counts: Record<string, number>; kind_counts: Record<string, number> }
export interface EngineReport { backend: string; model?: string; base_url?: string }
export interface Overview {
  version: string; uptime_sec: number; addr: string; folders: number; watching: boolean; tasks: Record<string, number>;
  asr: EngineReport; embedding: EngineReport; multimodal: EngineReport; vlm: EngineReport; vlm_enabled: boolean;
}
export interface FolderStats { total: number; by_status: Record<string, number> | null; done: number; failed: number; segments: number; shots: number; embeddings: number }
export interface FolderView { path: string; no_vlm: boolean; stats: FolderStats; active_tasks: TaskView[] | null }
export interface DescribeState { status: string; engine?: string; title?: string; error?: string; updated_at?: string; active?: boolean }
export interface VideoRow {
  folder: string; video_id: string; filename: string; filepath: string; duration_sec: number; size_bytes: number;
  width: number; height: number; segments: number; shots: number; status: string; error?: string; indexed_at: string;
  index_state?: string; describe: DescribeState | null;
}
export interface Hit {
  folder: string; video_id: string; filename: string; filepath: string; type: string; id: number; start_sec: number;
  end_sec: number; text: string; score?: number; grid_image?: string; source?: string;
}
export interface SearchOut { query?: string; mode?: string; total: number; hits: Hit[] }
export interface PluginView { id: string; name: string; description?: string; enabled: boolean; pending_restart?: boolean; lab?: boolean }
export interface BrowseReply { path: string; parent: string; home: string; entries: { name: string; path: string }[]; truncated?: boolean }
export interface FrequentOccurrence { folder: string; video_id: string; filename: string; shot_id?: string; order_index: number; start_sec: number; end_sec: number; duration_sec: number; dialogue?: string; action?: string; grid_image?: string }
export interface FrequentItem {
  id: string; dialogue: string; action: string; grid_image?: string; video_id: string; folder: string;
  avg_duration_sec: number; avg_order: number; avg_position_sec: number; material_count: number; frequency_count: number;
  related_videos: { video_id: string; folder: string; filename: string; grid_image?: string; count: number }[];
  occurrences: FrequentOccurrence[];
}
// `items` is null when the window holds materials but no clip repeats.
export interface FrequentResult { total_clips: number; total_materials: number; items: FrequentItem[] | null }
export interface AssetFrame { role?: string; file: string; at: number; shot_id?: string }
export interface AssetView {
  folder: string; video_id: string; filename: string; video_title?: string; kind: string; id: string; name?: string;
  text?: string; frame?: AssetFrame; appearances: { scene_id: string; shot_id: string; start: number; end: number; via: string; frames: AssetFrame[] }[];
}
export interface SimilarReply {
  folder: string; video_id: string; filename: string; query_summary: string;
  similar_videos: { folder: string; video_id: string; filename: string; title?: string; score: number; matched_time?: number; match_reason?: string; grid_image?: string }[];
  similar_clips: { folder: string; video_id: string; filename: string; start_sec: number; end_sec: number; score: number; text: string; grid_image?: string }[];
}
export interface UpdateStatus { current_version?: string; latest_version?: string; update_available?: boolean; [k: string]: unknown }
export interface SetupStatus { initialized?: boolean; [k: string]: unknown }
