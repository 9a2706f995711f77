import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The panel is embedded into the executable as exactly three files:
// index.html, one script and one stylesheet.
export default defineConfig({
  base: "/ui/",
  publicDir: false,
  cacheDir: process.env.TAVIK_UI_CACHE ?? "node_modules/.vite",
  plugins: [react()],
  build: {
    cssCodeSplit: false,
    assetsInlineLimit: () => true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
});
