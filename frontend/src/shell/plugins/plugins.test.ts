import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ask, message } from "./dialog";
import { fetch } from "./http";
import { exists, stat, watch } from "./fs";
import { sharedStore, Store } from "./store";

type Handler = (args: any) => unknown;

// A stand-in for the injected bridge: answers calls by command name and keeps them.
class FakeShell {
  calls: [string, any][] = [];
  closed: number[] = [];
  private next = 100;
  constructor(private handlers: Record<string, Handler>) {}
  invoke = async (cmd: string, args?: any) => {
    this.calls.push([cmd, args]);
    const h = this.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return h(args);
  };
  channel = () => this.next++;
  closeChannel = (id: number) => {
    this.closed.push(id);
  };
  listen = async () => async () => {};
  names() {
    return this.calls.map(([c]) => c);
  }
}

function install(handlers: Record<string, Handler>): FakeShell {
  const s = new FakeShell(handlers);
  (globalThis as any).window = { __TEZ_SHELL__: s };
  return s;
}

const b64 = (s: string) => btoa(s);

afterEach(() => {
  delete (globalThis as any).window;
});

describe("http fetch", () => {
  it("sends method and headers and turns the reply into a Response", async () => {
    const shell = install({
      "plugin:http|fetch": () => 7,
      "plugin:http|fetch_send": () => ({
        status: 500,
        statusText: "Internal Server Error",
        headers: [["Content-Type", "text/plain"]],
        url: "https://a.example.com/api/attachment/1/helperunlock",
        rid: 7,
      }),
      "plugin:http|fetch_read_body": () => b64("locked by someone"),
    });
    const res = await fetch("https://a.example.com/api/attachment/1/helperunlock", {
      method: "PUT",
      headers: { Authorization: "Bearer k", "x-tez-app-id": "tez-helper" },
    });
    expect(res.status).toBe(500);
    expect(res.ok).toBe(false);
    expect(res.statusText).toBe("Internal Server Error");
    expect(res.headers.get("content-type")).toBe("text/plain");
    expect(res.url).toBe("https://a.example.com/api/attachment/1/helperunlock");
    expect(await res.text()).toBe("locked by someone");
    const [, args] = shell.calls[0];
    expect(args.method).toBe("PUT");
    expect(args.data).toBeNull();
    expect(args.headers).toEqual([
      ["authorization", "Bearer k"],
      ["x-tez-app-id", "tez-helper"],
    ]);
  });

  it("reads no body for a 204 and lets the host drop it", async () => {
    const shell = install({
      "plugin:http|fetch": () => 3,
      "plugin:http|fetch_send": () => ({ status: 204, statusText: "No Content", headers: [], url: "u", rid: 3 }),
      "plugin:http|fetch_cancel_body": () => null,
    });
    const res = await fetch("https://a.example.com/x");
    expect(res.status).toBe(204);
    expect(await res.text()).toBe("");
    expect(shell.names()).not.toContain("plugin:http|fetch_read_body");
    expect(shell.names()).toContain("plugin:http|fetch_cancel_body");
  });

  it("passes maxRedirections on and hands a redirect answer back as it stands", async () => {
    const shell = install({
      "plugin:http|fetch": () => 5,
      "plugin:http|fetch_send": () => ({
        status: 303,
        statusText: "See Other",
        headers: [["Location", "https://sso.example.com/login"]],
        url: "https://a.example.com/api/attachment/1/helperunlock",
        rid: 5,
      }),
      "plugin:http|fetch_read_body": () => b64("see the gateway"),
    });
    const res = await fetch("https://a.example.com/api/attachment/1/helperunlock", {
      method: "PUT",
      maxRedirections: 0,
    });
    expect(res.status).toBe(303);
    expect(res.ok).toBe(false);
    expect(res.headers.get("location")).toBe("https://sso.example.com/login");
    expect(await res.text()).toBe("see the gateway");
    expect(shell.calls[0][1].maxRedirections).toBe(0);

    await fetch("https://a.example.com/x");
    expect(shell.calls.filter(([c]) => c === "plugin:http|fetch")[1][1]).not.toHaveProperty("maxRedirections");
  });

  it("rejects with the plugin's text when there is no response", async () => {
    install({
      "plugin:http|fetch": () => 1,
      "plugin:http|fetch_send": () => {
        throw "error sending request for url (https://a.example.com/x): Connection refused";
      },
    });
    await expect(fetch("https://a.example.com/x")).rejects.toBe(
      "error sending request for url (https://a.example.com/x): Connection refused",
    );
  });
});

describe("store", () => {
  it("tells an absent key from one holding null", async () => {
    install({
      "plugin:store|load": () => 5,
      "plugin:store|get": ({ key }) =>
        key === "nothing" ? { exists: true, value: null } : { exists: false, value: null },
    });
    const s = await Store.load("settings.json");
    expect(await s.get("nothing")).toBeNull();
    expect(await s.get("missing")).toBeUndefined();
  });

  it("opens a shared handle once for all its users, again after a failed open, and anew for a new shell", async () => {
    let opens = 0;
    const handlers = {
      "plugin:store|load": () => {
        opens += 1;
        if (opens === 1) throw "settings.json: Permission denied";
        return 10 + opens;
      },
    };
    install(handlers);
    const forLog = sharedStore("settings.json");
    const forApp = sharedStore("settings.json");
    await expect(forLog()).rejects.toBe("settings.json: Permission denied");
    const [a, b] = await Promise.all([forLog(), forApp()]);
    expect([a.rid, b.rid, opens]).toEqual([12, 12, 2]);
    expect((await sharedStore("files.json")()).rid).toBe(13);
    install(handlers);
    expect((await forApp()).rid).toBe(14);
  });
});

describe("fs stat and exists", () => {
  const raw = {
    isFile: true,
    isDirectory: false,
    isSymlink: false,
    size: 5,
    mtime: 1_700_000_000_000,
    mtimeNs: "1700000000000000007",
    atime: null,
    birthtime: null,
    readonly: false,
    dev: 1,
    ino: 2,
    mode: 0o100644,
    nlink: 1,
    uid: 0,
    gid: 0,
    rdev: 0,
    blksize: 4096,
    blocks: 8,
  };

  it("keeps the nanosecond time as the host's text and makes dates of the rest", async () => {
    install({ "plugin:fs|stat": () => raw });
    const info = await stat("/docs/Editing/report.docx");
    expect(info.mtimeNs).toBe("1700000000000000007");
    expect(info.mtime).toEqual(new Date(1_700_000_000_000));
    expect(info.atime).toBeNull();
  });

  it("rejects with the host's text when a test fails, never answering false", async () => {
    const refused = "exists /mnt/share/TEZ Helper/Valuations: Permission denied";
    install({
      "plugin:fs|exists": () => {
        throw refused;
      },
      "plugin:fs|stat": () => {
        throw "stat /mnt/share/TEZ Helper/Valuations: Permission denied";
      },
    });
    await expect(exists("/mnt/share/TEZ Helper/Valuations")).rejects.toBe(refused);
    await expect(stat("/mnt/share/TEZ Helper/Valuations")).rejects.toBe(
      "stat /mnt/share/TEZ Helper/Valuations: Permission denied",
    );
  });
});

describe("fs watch", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = install({ "plugin:fs|watch": () => 9, "plugin:resources|close": () => null });
  });

  it("passes the options and ends through the resource", async () => {
    const unwatch = await watch("/docs/Editing", () => {}, { delayMs: 500 });
    const [, args] = shell.calls[0];
    expect(args.paths).toEqual(["/docs/Editing"]);
    expect(args.options).toEqual({ recursive: false, delayMs: 500 });
    expect(JSON.parse(JSON.stringify(args.onEvent))).toMatch(/^tez-channel:\d+$/);
    await unwatch();
    expect(shell.calls.at(-1)).toEqual(["plugin:resources|close", { rid: 9 }]);
    expect(shell.closed).toHaveLength(1);
  });

  it("closes its channel when the watch cannot start", async () => {
    install({
      "plugin:fs|watch": () => {
        throw "forbidden path: /etc";
      },
    });
    await expect(watch("/etc", () => {})).rejects.toBe("forbidden path: /etc");
    expect(((globalThis as any).window.__TEZ_SHELL__ as FakeShell).closed).toHaveLength(1);
  });
});

describe("dialog", () => {
  it("grants a confirmation exactly on Yes", async () => {
    for (const [reply, want] of [
      ["Yes", true],
      ["No", false],
      ["Ja", false],
    ] as const) {
      install({ "plugin:dialog|message": () => reply });
      expect(await ask("Send it back?", { title: "Confirm return", kind: "info" })).toBe(want);
    }
  });

  it("sends no buttons for a plain message", async () => {
    const shell = install({ "plugin:dialog|message": () => "Ok" });
    await message("Download failed", { title: "Error", kind: "error" });
    expect(shell.calls[0][1]).toEqual({ message: "Download failed", title: "Error", kind: "error" });
  });
});
