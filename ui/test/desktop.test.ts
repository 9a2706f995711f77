import { test } from "node:test";
import assert from "node:assert/strict";
import { announceShown, callBridge, desktopRuntime, droppedPaths, inDesktop, jsonBodyHeader } from "../src/lib/desktop.ts";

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
