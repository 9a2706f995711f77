import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ConfigProvider, Button, Table } from "antd";
import zhCN from "antd/locale/zh_CN";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ConfigProvider locale={zhCN}>
      <Button>hi</Button>
      <Table dataSource={[]} columns={[]} />
    </ConfigProvider>
  </StrictMode>,
);
