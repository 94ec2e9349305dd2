import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell, removeShell, settle, type FakeShell } from "../testing/fakeShell";
import { usePerfStore } from "../log/perfStore";
import type { EditRequest } from "./types";

vi.mock("../api/config", () => ({
  serviceDomain: "example.test",
  liveApiHost: "api.example.test",
  stagingApiHost: "api-staging.example.test",
}));

import { MAX_LINKS_AT_ONCE, hasColdStartDeepLink, listenForDeepLinks, parseDeepLink, subscribeDeepLinks } from ".";

let shell: FakeShell;
beforeEach(() => {
  setActivePinia(createPinia());
  shell = installShell({
    "plugin:deep-link|get_current": () => null,
    "plugin:dialog|message": () => "Ok",
  });
});
afterEach(() => removeShell());
describe("parseDeepLink", () => {
  it("fills the defaults of a link with id and host only", () => {
    expect(parseDeepLink("vezovaded://edit?id=42&host=api.example.test")).toEqual({
      id: "42",
      host: "api.example.test",
      coll: "company",
      ref: "42",
      mode: "attachment",
    });
  });

  it("takes empty coll and ref as missing, the first of repeated keys, and form decoding", () => {
    expect(
      parseDeepLink("vezovaded://x?id=7&host=localhost%3A3000&coll=&ref=&id=8&mode=report&address=1+High+St%2C+Town&name=R%C3%A9sum%C3%A9.docx&other=1"),
    ).toEqual({
      id: "7",
      host: "localhost:3000",
      coll: "company",
      ref: "7",
      mode: "report",
      address: "1 High St, Town",
      name: "Résumé.docx",
    });
  });

  it.each([
    "vezovaded://edit?host=api.example.test",
    "vezovaded://edit?id=&host=api.example.test",
    "vezovaded://edit?id=1",
    "not a url?id=1&host=h",
    "/relative?id=1&host=h",
  ])("rejects %s", (url) => {
    expect(parseDeepLink(url)).toBeNull();
  });

  it.each(["id=..&host=h", "id=.&host=h", "id=7&host=h&ref=..", "id=7&host=h&ref=.", "id=7&host=h&coll=..", "id=%2E%2E&host=h"])(
    "refuses a value that is a dot segment (%s)",
    (query) => {
      expect(parseDeepLink(`vezovaded://edit?${query}`)).toBeNull();
    },
  );

  it("keeps values that only contain dots", () => {
    expect(parseDeepLink("vezovaded://edit?id=1.2&host=h&ref=...&coll=a..b")).toMatchObject({ id: "1.2", ref: "...", coll: "a..b" });
  });

  it("accepts any scheme, host part and path", () => {
    expect(parseDeepLink("https://anywhere.test/some/path?id=1&host=h&coll=jobs&ref=9")).toMatchObject({ coll: "jobs", ref: "9" });
  });
});

// A handler whose calls the test ends one by one.
function gatedHandler() {
  const started: string[] = [];
  const ended: string[] = [];
  const release = new Map<string, (e?: unknown) => void>();
  const handler = vi.fn(
    (req: EditRequest) =>
      new Promise<void>((resolve, reject) => {
        started.push(req.id);
        release.set(req.id, (e) => {
          ended.push(req.id);
          if (e === undefined) resolve();
          else reject(e);
        });
      }),
  );
  const finish = async (id: string, e?: unknown) => {
    await vi.waitFor(() => expect(release.has(id)).toBe(true));
    release.get(id)!(e);
    release.delete(id);
  };
  return { handler, started, ended, finish, running: () => [...release.keys()] };
}

const link = (id: string, host = "localhost:3000") => `vezovaded://edit?id=${id}&host=${host}`;

describe("listenForDeepLinks", () => {
  const infos = () => shell.messages("info");

  it("subscribes before the start link runs, handling it as cold after bringing the window forward", async () => {
    const url = "vezovaded://edit?id=1&host=localhost&coll=jobs&ref=5";
    shell.handlers["plugin:deep-link|get_current"] = () => [url];
    const seen: EditRequest[] = [];
    const order: string[] = [];
    await listenForDeepLinks(async (req) => {
      order.push(`handler subscribed=${shell.listening("deep-link://new-url") > 0}`);
      seen.push(req);
    });
    expect(seen).toEqual([parseDeepLink(url)]);
    expect(order).toEqual(["handler subscribed=true"]);
    expect(infos()).toEqual([`[perf:open] deep-link received url=${url} mode=cold`]);
    const names = shell.names();
    expect(names.indexOf("plugin:window|show")).toBeLessThan(names.indexOf("plugin:window|set_focus"));
    expect(names.indexOf("plugin:window|set_focus")).toBeGreaterThan(names.indexOf("plugin:deep-link|get_current"));
    expect(usePerfStore().deepLinkAt).not.toBeNull();
  });

  it("makes no handler call without a start link, and still subscribes", async () => {
    const handler = vi.fn(async () => {});
    await listenForDeepLinks(handler);
    expect(handler).not.toHaveBeenCalled();
    expect(shell.listening("deep-link://new-url") > 0).toBe(true);
    expect(shell.names()).not.toContain("plugin:window|show");
  });

  it("keeps a link handed over while the start link runs, and one handed over before the intake started", async () => {
    shell.handlers["plugin:deep-link|get_current"] = () => [link("cold")];
    const h = gatedHandler();
    const intake = await subscribeDeepLinks();
    shell.emit("deep-link://new-url", [link("early")]);
    const started = intake.start(h.handler);
    await vi.waitFor(() => expect(h.started).toContain("cold"));
    shell.emit("deep-link://new-url", [link("during")]);
    await vi.waitFor(() => expect(h.started).toEqual(["cold", "early", "during"]));
    let coldDone = false;
    void started.then(() => (coldDone = true));
    await h.finish("early");
    await h.finish("during");
    await settle();
    expect(coldDone).toBe(false);
    await h.finish("cold");
    await started;
    expect(infos().map((m) => m.replace(/url=\S+/, ""))).toEqual([
      "[perf:open] deep-link received  mode=cold",
      "[perf:open] deep-link received  mode=warm",
      "[perf:open] deep-link received  mode=warm",
    ]);
  });

  it(`runs at most ${MAX_LINKS_AT_ONCE} links at once, the rest in arrival order`, async () => {
    const h = gatedHandler();
    await listenForDeepLinks(h.handler);
    const ids = Array.from({ length: 10 }, (_, i) => `d${i}`);
    shell.emit("deep-link://new-url", ids.slice(0, 6).map((id) => link(id)));
    shell.emit("deep-link://new-url", ids.slice(6).map((id) => link(id)));
    await vi.waitFor(() => expect(h.started).toEqual(ids.slice(0, MAX_LINKS_AT_ONCE)));
    await settle();
    expect(h.running()).toHaveLength(MAX_LINKS_AT_ONCE);
    for (const id of ids) {
      await h.finish(id);
      expect(h.running().length).toBeLessThanOrEqual(MAX_LINKS_AT_ONCE);
    }
    expect(h.started).toEqual(ids);
    expect(h.ended).toEqual(ids);
  });

  it("takes a flood of handed-over links, repeats included, through the bound without losing one", async () => {
    let running = 0;
    let most = 0;
    const done: string[] = [];
    await listenForDeepLinks(async (req) => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 0));
      running--;
      done.push(req.id);
    });
    const ids = Array.from({ length: 1000 }, (_, i) => `f${i}`);
    for (const id of ids) shell.emit("deep-link://new-url", [link(id)]);
    shell.emit("deep-link://new-url", [link("f999")]);
    await vi.waitFor(() => expect(done).toHaveLength(1000), { timeout: 20_000 });
    await settle();
    expect(done).toHaveLength(1000);
    expect(new Set(done)).toEqual(new Set(ids));
    expect(most).toBe(MAX_LINKS_AT_ONCE);
  });

  it("does not queue a link again while it is queued or running; once done it is taken again", async () => {
    const h = gatedHandler();
    await listenForDeepLinks(h.handler);
    shell.emit("deep-link://new-url", [link("a")]);
    await vi.waitFor(() => expect(h.started).toEqual(["a"]));
    shell.emit("deep-link://new-url", [link("a"), link("b")]);
    shell.emit("deep-link://new-url", [link("b")]);
    await vi.waitFor(() => expect(h.started).toEqual(["a", "b"]));
    await vi.waitFor(() =>
      expect(shell.messages("debug")).toEqual([
        `Deep link already queued, ignoring: ${link("a")}`,
        `Deep link already queued, ignoring: ${link("b")}`,
      ]),
    );
    await h.finish("a");
    await h.finish("b");
    shell.emit("deep-link://new-url", [link("a")]);
    await vi.waitFor(() => expect(h.started).toEqual(["a", "b", "a"]));
    await h.finish("a");
  });

  it("logs and shows a link's failure and goes on with the next; a failing start link ends nothing", async () => {
    shell.handlers["plugin:deep-link|get_current"] = () => [link("1")];
    const h = gatedHandler();
    const listening = listenForDeepLinks(h.handler);
    await h.finish("1", new Error("boom"));
    await listening;
    expect(shell.listening("deep-link://new-url") > 0).toBe(true);
    shell.emit("deep-link://new-url", [link("2"), link("3")]);
    await h.finish("2", "DOWNLOAD_FAILED::disk full");
    await h.finish("3");
    expect(h.ended).toEqual(["1", "2", "3"]);
    await vi.waitFor(() =>
      expect(shell.callsOf("plugin:dialog|message").map((a) => a.message)).toEqual([
        "Could not open the linked document: boom",
        "Could not open the linked document: DOWNLOAD_FAILED::disk full",
      ]),
    );
    expect(shell.messages("error")).toEqual(
      expect.arrayContaining([`Deep link failed: ${link("1")}: boom`, `Deep link failed: ${link("2")}: DOWNLOAD_FAILED::disk full`]),
    );
  });

  it("handles an unparseable link with a warning only, and goes on", async () => {
    const h = gatedHandler();
    await listenForDeepLinks(h.handler);
    const bad = "vezovaded://edit?host=h";
    const dots = "vezovaded://edit?id=..&host=localhost";
    shell.emit("deep-link://new-url", [bad, dots, link("2")]);
    await h.finish("2");
    expect(shell.messages("warn")).toEqual([`Could not parse deep link: ${bad}`, `Could not parse deep link: ${dots}`]);
    expect(infos()[0]).toBe(`[perf:open] deep-link received url=${bad} mode=warm`);
    expect(h.started).toEqual(["2"]);
  });

  it("refuses a link whose host the API client does not allow, before any handling", async () => {
    const h = gatedHandler();
    await listenForDeepLinks(h.handler);
    const foreign = "vezovaded://edit?id=9&host=evil.test&coll=jobs&ref=1";
    shell.emit("deep-link://new-url", [foreign, link("ok", "api.example.test")]);
    await h.finish("ok");
    expect(h.started).toEqual(["ok"]);
    expect(shell.messages("warn")).toEqual([`Deep link refused: Host not allowed: evil.test: ${foreign}`]);
    await vi.waitFor(() => expect(shell.callsOf("plugin:dialog|message")).toEqual([
      { message: "Host not allowed: evil.test", title: "Error", kind: "error" },
    ]));
    expect(shell.names()).not.toContain("plugin:store|set");
  });

  it("refuses a link that asks for plain HTTP to a host that is not local", async () => {
    const h = gatedHandler();
    await listenForDeepLinks(h.handler);
    const clear = `vezovaded://edit?id=9&host=${encodeURIComponent("http://api.example.test")}&coll=jobs&ref=1`;
    shell.emit("deep-link://new-url", [clear, link("ok", "http://192.168.0.7:3000")]);
    await h.finish("ok");
    expect(h.started).toEqual(["ok"]);
    const text = "Plain HTTP is allowed only to a local or private-network host: api.example.test";
    expect(shell.messages("warn")).toEqual([`Deep link refused: ${text}: ${clear}`]);
    await vi.waitFor(() => expect(shell.callsOf("plugin:dialog|message")).toEqual([{ message: text, title: "Error", kind: "error" }]));
    expect(shell.names()).not.toContain("plugin:store|set");
  });

  it("hands a link to its handler without waiting for the window or the log line", async () => {
    const show = shell.handlers["plugin:window|show"];
    let shown!: () => void;
    shell.handlers["plugin:window|show"] = () => new Promise((r) => (shown = () => r(show?.({}))));
    const log = shell.handlers["plugin:log|log"];
    shell.handlers["plugin:log|log"] = () => new Promise(() => {});
    const h = gatedHandler();
    await listenForDeepLinks(h.handler);
    shell.emit("deep-link://new-url", [link("1")]);
    await vi.waitFor(() => expect(h.started).toEqual(["1"]));
    // Show, then the line, then the handler's work: in that order on the bridge.
    expect(shell.names().slice(-2)).toEqual(["plugin:window|show", "plugin:log|log"]);
    expect(shell.names()).not.toContain("plugin:window|set_focus");
    shell.handlers["plugin:log|log"] = log;
    shown();
    await vi.waitFor(() => expect(shell.names()).toContain("plugin:window|set_focus"));
    await h.finish("1");
  });

  it("a window that cannot be brought forward does not stop the link", async () => {
    shell.fail.set("plugin:window|show", "window not found");
    const h = gatedHandler();
    await listenForDeepLinks(h.handler);
    shell.emit("deep-link://new-url", [link("1")]);
    await h.finish("1");
    expect(shell.messages("warn")).toEqual(["Could not bring the window forward for a deep link: window not found"]);
  });
});

describe("page loads of one process", () => {
  // The host's rule: the links wait until a page takes them; asking leaves them.
  const hostWith = (waiting: string[]) => ({
    "plugin:deep-link|get_current": ({ take }: { take?: boolean }) => {
      const links = waiting.length > 0 ? [...waiting] : null;
      if (take) waiting.length = 0;
      return links;
    },
    "plugin:dialog|message": () => "Ok",
  });

  // One page load's start, in its order: subscribe and ask at once, then handle.
  const pageStart = async (waiting: string[], handledUpTo: "asked" | "handled") => {
    setActivePinia(createPinia());
    installShell(hostWith(waiting));
    const handled: string[] = [];
    const [intake, cold] = await Promise.all([subscribeDeepLinks(), hasColdStartDeepLink()]);
    if (handledUpTo === "handled") await intake.start(async (req) => void handled.push(req.id));
    removeShell();
    return { cold, handled };
  };

  it.each([
    ["the first page handles the start link", ["handled", "handled"], [{ cold: true, handled: ["1"] }, { cold: false, handled: [] }]],
    ["a page that ends after asking leaves it to the next", ["asked", "handled", "handled"],
      [{ cold: true, handled: [] }, { cold: true, handled: ["1"] }, { cold: false, handled: [] }]],
  ] as const)("%s, and no later page load handles it again", async (_, pages, want) => {
    const waiting = [link("1")];
    const got = [];
    for (const upTo of pages) got.push(await pageStart(waiting, upTo));
    expect(got).toEqual(want);
  });
});

describe("hasColdStartDeepLink", () => {
  it.each([
    [null, false],
    [[], false],
    [["vezovaded://e?id=1&host=h"], true],
  ])("%j gives %s", async (current, want) => {
    shell.handlers["plugin:deep-link|get_current"] = () => current;
    expect(await hasColdStartDeepLink()).toBe(want);
  });
});
