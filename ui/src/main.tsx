import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router-dom";
import { App as AntApp, ConfigProvider, theme as antTheme } from "antd";
import zhCN from "antd/locale/zh_CN";
import App from "./App.tsx";
import { ShellProvider } from "./shell.tsx";
import { ThemeChoiceContext, useTheme } from "./theme.ts";

function Root() {
  const [dark, choice, choose] = useTheme();
  return (
    <ConfigProvider locale={zhCN} button={{ autoInsertSpace: false }}
                    theme={{ algorithm: dark ? antTheme.darkAlgorithm : antTheme.defaultAlgorithm }}>
      <AntApp>
        <BrowserRouter basename="/ui">
          <ShellProvider>
            <ThemeChoiceContext.Provider value={[choice, choose]}>
              <App theme={choice} onTheme={choose} />
            </ThemeChoiceContext.Provider>
          </ShellProvider>
        </BrowserRouter>
      </AntApp>
    </ConfigProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
