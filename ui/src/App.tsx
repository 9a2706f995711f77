// The shell: navigation, status, theme, the token dialog, the desktop
// window's events, and the pages under their addresses.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link, Navigate, Route, Routes, useLocation } from "react-router-dom";
import { App as AntApp, Badge, Button, Layout, Menu, Segmented, Space, Tooltip, theme as antTheme } from "antd";
import {
  ApiOutlined, AppstoreOutlined, FireOutlined, KeyOutlined, MenuFoldOutlined, MenuUnfoldOutlined,
  NotificationOutlined, PlaySquareOutlined, SettingOutlined, UnorderedListOutlined,
} from "@ant-design/icons";
import { addFolder, FORBIDDEN_EVENT, message } from "./apiClient.ts";
import {
  alertDialog, announceShown, droppedPaths, EVENT_ADD_FOLDER, EVENT_FILES_DROPPED, inDesktop, onDesktopEvent, selectFolder,
} from "./lib/desktop.ts";
import { useShell } from "./shell.tsx";
import { useNarrow, type ThemeChoice } from "./theme.ts";
import TokenDialog from "./components/TokenDialog.tsx";
import UpdateDialog, { DISMISSED_KEY, type UpdateStatusView } from "./components/UpdateDialog.tsx";
import SetupWizard from "./components/SetupWizard.tsx";
import VideosPage from "./pages/VideosPage.tsx";
import FrequentPage from "./pages/FrequentPage.tsx";
import AssetsPage from "./pages/AssetsPage.tsx";
import AdsyncPage from "./pages/AdsyncPage.tsx";
import TasksPage from "./pages/TasksPage.tsx";
import SettingsPage from "./pages/SettingsPage.tsx";
import AccessPage from "./pages/AccessPage.tsx";

export const TITLE_SUFFIX = " · Tavik 配置面板";
const SIDEBAR_KEY = "tavik_sidebar";

interface PageDef { route: string; label: string; mobile: string; icon: ReactNode }

const PAGES: PageDef[] = [
  { route: "videos", label: "视频", mobile: "视频", icon: <PlaySquareOutlined /> },
  { route: "frequent", label: "高频片段榜", mobile: "高频", icon: <FireOutlined /> },
  { route: "assets", label: "资产库", mobile: "资产", icon: <AppstoreOutlined /> },
  { route: "adsync", label: "广告素材", mobile: "广告", icon: <NotificationOutlined /> },
  { route: "tasks", label: "任务队列", mobile: "任务", icon: <UnorderedListOutlined /> },
  { route: "settings", label: "设置", mobile: "设置", icon: <SettingOutlined /> },
  { route: "access", label: "接入", mobile: "接入", icon: <ApiOutlined /> },
];

function currentRoute(pathname: string, adsyncOn: boolean): string {
  const first = pathname.replace(/^\/+/, "").split("/")[0];
  if (first === "mcp") return "access";
  if (first === "adsync" && !adsyncOn) return "videos";
  return PAGES.some((p) => p.route === first) ? first : "videos";
}

export default function App({ theme, onTheme }: { theme: ThemeChoice; onTheme: (c: ThemeChoice) => void }) {
  const shell = useShell();
  const location = useLocation();
  const narrow = useNarrow();
  const { token } = antTheme.useToken();
  const { message: toast } = AntApp.useApp();
  const [tokenOpen, setTokenOpen] = useState(false);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [wizardDone, setWizardDone] = useState(false);
  const [collapsed, setCollapsed] = useState(() => localStorage.getItem(SIDEBAR_KEY) === "collapsed");

  const adsync = shell.plugins.find((p) => p.id === "adsync");
  const adsyncOn = !!adsync && adsync.enabled && !adsync.pending_restart;
  const route = currentRoute(location.pathname, adsyncOn);
  const pages = PAGES.filter((p) => p.route !== "adsync" || adsyncOn);
  const page = PAGES.find((p) => p.route === route)!;

  useEffect(() => {
    document.title = page.label + TITLE_SUFFIX;
  }, [page.label]);

  // A page change shows fresh data at once, not on the next tick.
  const firstRoute = useRef(true);
  useEffect(() => {
    if (firstRoute.current) {
      firstRoute.current = false;
      return;
    }
    shell.refresh();
  }, [route]);

  // The update dialog opens by itself only in the desktop window, once per
  // version the user has not dismissed.
  useEffect(() => {
    const u = shell.update as UpdateStatusView | null;
    if (u?.update_available && u.latest_version && inDesktop() && localStorage.getItem(DISMISSED_KEY) !== u.latest_version) {
      setUpdateOpen(true);
    }
  }, [shell.update]);

  useEffect(() => {
    const open = () => setTokenOpen(true);
    window.addEventListener(FORBIDDEN_EVENT, open);
    return () => window.removeEventListener(FORBIDDEN_EVENT, open);
  }, []);

  useEffect(() => {
    announceShown();
    const offAdd = onDesktopEvent(EVENT_ADD_FOLDER, () => {
      void (async () => {
        try {
          const path = await selectFolder("选择视频目录");
          if (!path) return;
          await addFolder(path);
          toast.success("已添加 " + path);
          shell.refresh();
        } catch (e) {
          toast.error("添加失败：" + message(e));
        }
      })();
    });
    const offDrop = onDesktopEvent(EVENT_FILES_DROPPED, (...data) => {
      void (async () => {
        for (const path of droppedPaths(data)) {
          try {
            await addFolder(path);
          } catch (e) {
            await alertDialog("", "添加 " + path + " 失败：" + message(e)).catch(() => undefined);
          }
        }
        shell.refresh();
      })();
    });
    return () => {
      offAdd();
      offDrop();
    };
  }, []);

  const toggleSidebar = () => {
    const next = !collapsed;
    setCollapsed(next);
    localStorage.setItem(SIDEBAR_KEY, next ? "collapsed" : "open");
  };

  const running = shell.overview?.tasks?.running ?? 0;
  const queued = shell.overview?.tasks?.queued ?? 0;
  const status = shell.unreachable ? (
    <Badge status="error" text="服务不可达" />
  ) : shell.overview ? (
    <Badge status={running ? "processing" : "success"} text={running || queued ? `进行中 ${running} · 排队 ${queued}` : "运行中"} />
  ) : (
    <Badge status="default" text="连接中…" />
  );

  const header = (
    <Layout.Header
      style={{ background: token.colorBgContainer, padding: "0 12px", display: "flex", alignItems: "center", gap: 12,
               borderBottom: `1px solid ${token.colorBorderSecondary}`, height: 52, lineHeight: "52px" }}>
      {!narrow && (
        <Button type="text" aria-label="折叠导航" icon={collapsed ? <MenuUnfoldOutlined /> : <MenuFoldOutlined />} onClick={toggleSidebar} />
      )}
      <strong style={{ whiteSpace: "nowrap" }}>{narrow ? page.label : "Tavik"}</strong>
      <span className="tv-grow tv-ellipsis" data-testid="service-status">{status}</span>
      <Space size={4}>
        {!narrow && (
          <Segmented
            size="small"
            value={theme}
            onChange={(v) => onTheme(v as ThemeChoice)}
            options={[{ label: "浅色", value: "light" }, { label: "深色", value: "dark" }, { label: "跟随系统", value: "system" }]}
          />
        )}
        {narrow && (
          <Button size="small" onClick={() => onTheme(theme === "dark" ? "light" : "dark")}>{theme === "dark" ? "浅色" : "深色"}</Button>
        )}
        <Tooltip title="管理令牌">
          <Button type="text" aria-label="管理令牌" icon={<KeyOutlined />} onClick={() => setTokenOpen(true)} />
        </Tooltip>
      </Space>
    </Layout.Header>
  );

  const content = (
    <Layout.Content className="tv-content">
      <Routes>
        <Route path="/" element={<VideosPage />} />
        <Route path="/videos" element={<VideosPage />} />
        <Route path="/frequent" element={<FrequentPage />} />
        <Route path="/assets" element={<AssetsPage />} />
        <Route path="/adsync" element={adsyncOn ? <AdsyncPage /> : <VideosPage />} />
        <Route path="/tasks" element={<TasksPage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/access" element={<AccessPage />} />
        <Route path="/mcp" element={<Navigate to={{ pathname: "/access", search: "?tab=mcp" }} replace />} />
        <Route path="*" element={<VideosPage />} />
      </Routes>
    </Layout.Content>
  );

  return (
    <Layout style={{ minHeight: "100vh" }}>
      {!narrow && (
        <Layout.Sider collapsed={collapsed} width={188} collapsedWidth={56} theme="light"
                      style={{ borderRight: `1px solid ${token.colorBorderSecondary}` }}>
          <div style={{ height: 52, display: "flex", alignItems: "center", justifyContent: "center", fontWeight: 600 }}>
            {collapsed ? "T" : "Tavik 配置面板"}
          </div>
          <Menu
            mode="inline"
            selectedKeys={[route]}
            style={{ borderInlineEnd: "none" }}
            items={pages.map((p) => ({ key: p.route, icon: p.icon, label: <Link to={"/" + p.route}>{p.label}</Link> }))}
          />
        </Layout.Sider>
      )}
      <Layout style={{ minWidth: 0 }}>
        {header}
        {content}
      </Layout>
      {narrow && (
        <nav className="tv-mobile-nav" style={{ background: token.colorBgContainer }}>
          {pages.map((p) => (
            <Link key={p.route} to={"/" + p.route} style={{ color: p.route === route ? token.colorPrimary : token.colorTextSecondary }}>
              <div style={{ fontSize: 16 }}>{p.icon}</div>
              {p.mobile}
            </Link>
          ))}
        </nav>
      )}
      <TokenDialog open={tokenOpen} onClose={() => setTokenOpen(false)} onSaved={shell.refresh} />
      <UpdateDialog open={updateOpen} onClose={() => setUpdateOpen(false)} />
      <SetupWizard open={shell.setup?.initialized === false && !wizardDone} status={shell.setup as never}
                   onDone={() => { setWizardDone(true); shell.refresh(); }} />
    </Layout>
  );
}
