import { test } from "node:test";
import assert from "node:assert/strict";
import {
  announceShown, callBridge, desktopRuntime, droppedPaths, EVENT_DOWNLOAD_DONE, inDesktop, jsonBodyHeader, saveDownload,
} from "../src/lib/desktop.ts";

test("X-JSON-Body is the body URI-encoded, for every method's arguments", async () => {
  const bodies: Record<string, unknown>[] = [
    {}, { title: "选择视频目录" }, { title: "删除", message: "a+b %2B 100% & ?", okLabel: "" },
    { defaultFilename: "源文件 v1.vsx", title: "", content: "<vsx>\n  \"引号\"\n</vsx>" }, { enable: true },
  ];
  for (const args of bodies) {
    let got: { url: string; init: RequestInit } | undefined;
    await callBridge("Method", args, async (url, init) => {
      got = { url, init: init! };
      return new Response('"ok"', { status: 200 });
    });
    const headers = got!.init.headers as Record<string, string>;
    assert.equal(got!.url, "/desktop/bridge/Method");
    assert.equal(got!.init.method, "POST");
    assert.equal(headers["X-JSON-Body"], jsonBodyHeader(JSON.stringify(args)));
    assert.equal(decodeURIComponent(headers["X-JSON-Body"]), got!.init.body);
  }
});

test("bridge results and failure texts", async () => {
  const reply = (status: number, body: string) => async () => new Response(body, { status });
  assert.equal(await callBridge<string>("SelectFolder", {}, reply(200, '"/视频"')), "/视频");
  assert.equal(await callBridge<boolean>("Confirm", {}, reply(200, "true")), true);
  await assert.rejects(callBridge("SelectFolder", {}, reply(500, "本地目录选择器不可用\n")), { message: "本地目录选择器不可用" });
  await assert.rejects(callBridge("GetAutoStart", {}, reply(500, "")), { message: "GetAutoStart 失败（500）" });
  await assert.rejects(callBridge("Nope", {}, reply(404, "  ")), { message: "Nope 失败（404）" });
});

test("the desktop window is known by its global object; events", () => {
  assert.equal(inDesktop({}), false);
  assert.equal(desktopRuntime({ tavikDesktop: {} as never }), undefined);
  const emitted: string[] = [];
  const host = { tavikDesktop: { emit: (e: string) => emitted.push(e), on: () => undefined } };
  assert.equal(inDesktop(host), true);
  const saved = globalThis.fetch;
  globalThis.fetch = async () => new Response('{"ok":true}');
  try {
    announceShown(host);
  } finally {
    globalThis.fetch = saved;
  }
  assert.deepEqual(emitted, ["panel:shown"]);
  assert.deepEqual(droppedPaths([["/a", 3, "/b c", ""]]), ["/a", "/b c"]);
  assert.deepEqual(droppedPaths(["/a"]), []);
  assert.deepEqual(droppedPaths([]), []);
});

// A host whose window answers each download the way `answer` says.
function windowSaving(answer: (href: string, name: string) => unknown[] | null) {
  const listeners = new Map<string, Set<(...data: unknown[]) => void>>();
  const dispatch = (event: string, data: unknown[]) => {
    for (const l of [...(listeners.get(event) ?? [])]) l(...data);
  };
  const host = {
    tavikDesktop: {
      emit: () => undefined,
      on: (event: string, l: (...data: unknown[]) => void) => {
        let set = listeners.get(event);
        if (!set) listeners.set(event, (set = new Set()));
        set.add(l);
        return () => set.delete(l);
      },
    },
  };
  const clicks: string[] = [];
  const click = (href: string, name: string) => {
    clicks.push(name);
    // Another download's end first: not this one's.
    dispatch(EVENT_DOWNLOAD_DONE, ["blob:tavik://app/other", "/home/u/Downloads/other", ""]);
    const reply = answer(href, name);
    if (reply) queueMicrotask(() => dispatch(EVENT_DOWNLOAD_DONE, reply));
  };
  return { host, click, clicks, listening: () => listeners.get(EVENT_DOWNLOAD_DONE)?.size ?? 0 };
}

test("an export says where it went: the window's file, or the name a browser saves it under", async () => {
  const blob = new Blob(["x"]);
  const saved = windowSaving((href) => [href, "/home/u/Downloads/演示 (1).mp4", ""]);
  assert.equal(await saveDownload(blob, "演示.mp4", saved.host, saved.click), "/home/u/Downloads/演示 (1).mp4");
  assert.deepEqual(saved.clicks, ["演示.mp4"]);
  assert.equal(saved.listening(), 0);

  const failed = windowSaving((href) => [href, "", "磁盘已满"]);
  await assert.rejects(saveDownload(blob, "tavik-logs.log", failed.host, failed.click), { message: "导出失败: 磁盘已满" });
  assert.equal(failed.listening(), 0);

  const clicks: string[] = [];
  assert.equal(await saveDownload(blob, "tavik-logs.log", {}, (_h, n) => clicks.push(n)), "tavik-logs.log");
  assert.deepEqual(clicks, ["tavik-logs.log"]);
});
