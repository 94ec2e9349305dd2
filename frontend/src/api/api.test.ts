import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./config", () => ({
  serviceDomain: "example.test",
  liveApiHost: "api.example.test",
  stagingApiHost: "api-staging.example.test",
}));

import {
  attachmentsZipUrl,
  buildBaseUrl,
  downloadAttachment,
  hostRefusal,
  isAllowedHost,
  isLocalHost,
  pingServer,
  replaceAttachment,
  resetApiClientForTests,
  servicePageUrl,
  unlockAttachment,
} from ".";
import { AppError } from "../errors";
import allowedHosts from "../../../tests/data/allowed-hosts.json?raw";
import { installShell, removeShell, type FakeShell } from "../testing/fakeShell";

let shell: FakeShell;
beforeEach(() => {
  resetApiClientForTests();
  shell = installShell({ "plugin:app|version": () => "2.0.4" });
});
afterEach(removeShell);

// Answers the fetch plugin's three steps with one status and body.
function answer(status: number, statusText: string, body = "") {
  shell.on("plugin:http|fetch", () => 7);
  shell.on("plugin:http|fetch_send", () => ({ status, statusText, headers: [], url: "u", rid: 7 }));
  shell.on("plugin:http|fetch_read_body", () => btoa(body));
  shell.on("plugin:http|fetch_cancel_body", () => null);
}

describe("service pages", () => {
  it.each([
    ["api.example.test", "https://api.example.test/valuations/1"],
    ["http://localhost:3000", "https://localhost:3000/valuations/1"],
    ["https://10.0.0.1", "https://10.0.0.1/valuations/1"],
    ["evil.test", undefined],
    ["https://evil.test", undefined],
    ["api.example.test@evil.test", undefined],
    ["", undefined],
  ])("%j gives %j", (host, url) => {
    expect(servicePageUrl(host, "/valuations/1")).toBe(url);
  });
});

describe("hosts", () => {
  it.each([
    ["localhost:3000", "http://localhost:3000"],
    ["localhost", "http://localhost"],
    ["127.0.0.1:8080", "http://127.0.0.1:8080"],
    ["192.168.1.20:3000", "http://192.168.1.20:3000"],
    ["10.0.0.5", "http://10.0.0.5"],
    ["acme.example.test", "https://acme.example.test"],
    ["api-staging.example.test", "https://api-staging.example.test"],
    ["https://localhost:3000", "https://localhost:3000"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["http://192.168.1.20", "http://192.168.1.20"],
    ["http://10.0.0.5:8080", "http://10.0.0.5:8080"],
  ])("%s gives %s", (host, base) => {
    expect(buildBaseUrl(host)).toBe(base);
  });

  it.each([
    ["acme.example.test:443", "acme.example.test:443"],
    ["example.test", "example.test"],
    ["acme.EXAMPLE.TEST", "acme.EXAMPLE.TEST"],
    ["192.168.1", "192.168.1"],
    ["10.0.0", "10.0.0"],
    ["acme.example.com", "acme.example.com"],
    ["acme.example.test.evil.com", "acme.example.test.evil.com"],
    ["", ""],
    ["localhost:3000/path", "localhost:3000/path"],
    ["localhost?x", "localhost?x"],
    ["acme.example.test#x", "acme.example.test#x"],
    ["user@acme.example.test", "user@acme.example.test"],
    ["localhost:", "localhost:"],
    ["HTTP://localhost", "HTTP://localhost"],
    ["https://acme.example.test:8443", "acme.example.test:8443"],
  ])("%j is refused", (host, shown) => {
    expect(isAllowedHost(host.replace(/^https?:\/\//, ""))).toBe(false);
    const e = (() => {
      try {
        buildBaseUrl(host);
      } catch (x) {
        return x;
      }
    })();
    expect(e).toBeInstanceOf(AppError);
    expect(e).toMatchObject({ code: "NETWORK_ERROR", userMessage: `Host not allowed: ${shown}` });
  });

  // Plain HTTP would carry the key in the clear beyond this machine and its network.
  it.each(["http://acme.example.test", "http://api.example.test", "http://api-staging.example.test"])(
    "%j: plain HTTP to a service host is refused",
    (host) => {
      const rest = host.slice("http://".length);
      expect(() => buildBaseUrl(host)).toThrow(
        expect.objectContaining({
          code: "NETWORK_ERROR",
          userMessage: `Plain HTTP is allowed only to a local or private-network host: ${rest}`,
        }),
      );
      expect(servicePageUrl(host, "/")).toBeUndefined();
      expect(buildBaseUrl(`https://${rest}`)).toBe(`https://${rest}`);
    },
  );

  // Hosts that a link or Settings could give but the client cannot use, or would
  // reach under another address than the one the user is asked about.
  const label63 = "a".repeat(63);
  const longest = `${[label63, label63, label63].join(".")}.${"b".repeat(253 - 3 * 64 - "example.test".length - 1)}.example.test`;
  it.each([
    ["10.999.0.1", "an octet over 255"],
    ["10.0.0.256", "an octet over 255"],
    ["192.168.1.300:3000", "an octet over 255"],
    ["10.01.2.3", "an octet the URL parser reads as octal"],
    ["192.168.010.1", "an octet the URL parser reads as octal"],
    ["localhost:99999", "a port over 65535"],
    ["localhost:65536", "a port over 65535"],
    ["localhost:0", "port 0"],
    ["localhost:03000", "a port with a leading zero"],
    [`localhost:${"0".repeat(2000)}3000`, "a port of 2,004 digits"],
    ["127.0.0.1:80:80", "two ports"],
    ["..korvash.example.test", "an empty label"],
    [".korvash.example.test", "an empty first label"],
    ["a..b.example.test", "an empty label inside"],
    [`${"a".repeat(64)}.example.test`, "a label of 64 characters"],
    [`x${longest}`, "a name of 254 characters"],
    [`${"a.".repeat(926)}example.test`, "a name of 1,864 characters"],
  ])("%j is refused before anything is asked or sent (%s)", (host) => {
    expect(isAllowedHost(host)).toBe(false);
    expect(isLocalHost(host)).toBe(false);
    expect(hostRefusal(host)).toBe(`Host not allowed: ${host}`);
    expect(hostRefusal(`http://${host}`)).toBe(`Host not allowed: ${host}`);
  });

  it.each([
    ["localhost:1", "http://localhost:1"],
    ["localhost:65535", "http://localhost:65535"],
    ["10.0.0.0", "http://10.0.0.0"],
    ["10.255.255.255:8080", "http://10.255.255.255:8080"],
    ["192.168.0.0", "http://192.168.0.0"],
    [`${label63}.example.test`, `https://${label63}.example.test`],
    [longest, `https://${longest}`],
  ])("%j, at the edge of what is valid, is taken", (host, base) => {
    expect(longest).toHaveLength(253);
    expect(hostRefusal(host)).toBeUndefined();
    expect(buildBaseUrl(host)).toBe(base);
  });

  it("gives the refusal a link gets, plain HTTP's included", () => {
    expect(hostRefusal("acme.example.test")).toBeUndefined();
    expect(hostRefusal("evil.test")).toBe("Host not allowed: evil.test");
    expect(hostRefusal("http://acme.example.test")).toBe(
      "Plain HTTP is allowed only to a local or private-network host: acme.example.test",
    );
  });

  it("encodes collection and reference as one path segment each", () => {
    expect(attachmentsZipUrl("acme.example.test", "Company Files", "a/b?c")).toBe(
      "https://acme.example.test/api/attachment/helper-zip/Company%20Files/a%2Fb%3Fc?imageQuality=resized",
    );
  });
});

describe("transfers through the host", () => {
  it("hands the download to the host with the URL, key and folder", async () => {
    const result = { localPath: "/d/Editing/a.docx", filename: "a.docx", mimetype: "x", size: 3 };
    shell.on("download_file", () => result);
    expect(await downloadAttachment("acme.example.test", "k", "12/3", "/d/Editing")).toEqual(result);
    expect(shell.calls.find(([c]) => c === "download_file")![1]).toEqual({
      url: "https://acme.example.test/api/attachment/12%2F3/edit",
      authToken: "k",
      destDir: "/d/Editing",
    });
    expect(shell.messages(2)[0]).toContain("download_file GET https://acme.example.test/api/attachment/12%2F3/edit");
  });

  it("sends the download after its log line without waiting for the line's answer, and a lost line stops nothing", async () => {
    const log = shell.handlers["plugin:log|log"];
    shell.on("plugin:log|log", () => new Promise(() => {}));
    shell.on("download_file", () => ({ localPath: "/d/a", filename: "a", mimetype: "x", size: 1 }));
    await expect(downloadAttachment("acme.example.test", "k", 1, "/d")).resolves.toMatchObject({ localPath: "/d/a" });
    expect(shell.names()).toEqual(["plugin:log|log", "download_file"]);
    shell.on("plugin:log|log", () => Promise.reject("log gone"));
    await expect(downloadAttachment("acme.example.test", "k", 1, "/d")).resolves.toMatchObject({ localPath: "/d/a" });
    shell.on("plugin:log|log", log);
  });

  it.each([
    ["DOWNLOAD_FAILED::HTTP 500: disk quota", "DOWNLOAD_FAILED", "disk quota"],
    ["NETWORK_ERROR::operation timed out", "NETWORK_ERROR", "Could not reach the TEZ server"],
    ["Command download_file not allowed", "DOWNLOAD_FAILED", "Command download_file not allowed"],
  ])("maps the download failure %j", async (text, code, user) => {
    shell.on("download_file", () => {
      throw text;
    });
    await expect(downloadAttachment("localhost:3000", "k", 1, "/d")).rejects.toMatchObject({ code, userMessage: user, cause: text });
  });

  it("refuses a host before calling the host", async () => {
    await expect(downloadAttachment("evil.com", "k", 1, "/d")).rejects.toMatchObject({ code: "NETWORK_ERROR" });
    expect(shell.names()).not.toContain("download_file");
    expect(shell.names()).not.toContain("plugin:log|log");
  });

  it("maps an upload failure without a code to UPLOAD_FAILED", async () => {
    shell.on("upload_file", () => {
      throw "invalid args `mimetype` for command `upload_file`: missing";
    });
    await expect(replaceAttachment("localhost", "k", 9, "/d/a.docx", "a.docx", "application/x")).rejects.toMatchObject({
      code: "UPLOAD_FAILED",
      userMessage: "invalid args `mimetype` for command `upload_file`: missing",
    });
    expect(shell.calls.find(([c]) => c === "upload_file")![1]).toEqual({
      url: "http://localhost/api/attachment/9/replace",
      authToken: "k",
      localPath: "/d/a.docx",
      filename: "a.docx",
      mimetype: "application/x",
    });
  });
});

describe("the host allow-list", () => {
  // The same table the host's transfer allow-list is tested with.
  const table = (JSON.parse(allowedHosts) as { hosts: [string, boolean][] }).hosts;
  it.each(table.map(([h, allowed]) => [h.replaceAll("{domain}", "example.test"), allowed] as const))(
    "%j is allowed: %s",
    (host, allowed) => {
      expect(isAllowedHost(host)).toBe(allowed);
    },
  );
});

describe("unlock", () => {
  it("sends a PUT with the three headers and reads the body of a success to its end", async () => {
    answer(200, "OK", "ignored");
    const read = vi.spyOn(Response.prototype, "arrayBuffer");
    await unlockAttachment("acme.example.test", "key-1", 5);
    expect(read).toHaveBeenCalledTimes(1);
    read.mockRestore();
    const [, args] = shell.calls.find(([c]) => c === "plugin:http|fetch")!;
    expect(args).toMatchObject({ method: "PUT", url: "https://acme.example.test/api/attachment/5/helperunlock", data: null });
    expect(args.headers).toEqual([
      ["authorization", "Bearer key-1"],
      ["x-tez-app-id", "tez-helper"],
      ["x-tez-app-version", "2.0.4"],
    ]);
    expect(shell.messages(4)).toEqual([]);
  });

  it.each([
    [500, "Internal Server Error", "locked by someone else", "UNLOCK_FAILED", "locked by someone else"],
    [500, "Internal Server Error", "", "UNLOCK_FAILED", "500 Internal Server Error"],
    [401, "Unauthorized", "bad key", "AUTH_MISSING", "Authentication failed \u2014 check your API key"],
    [403, "Forbidden", "", "AUTH_MISSING", "Authentication failed \u2014 check your API key"],
    [404, "Not Found", "no such attachment", "FILE_NOT_FOUND", "File not found on server"],
  ])("status %i %s with body %j", async (status, text, body, code, user) => {
    answer(status, text, body);
    const e = await unlockAttachment("localhost:3000", "k", 1).catch((x) => x);
    expect(e).toBeInstanceOf(AppError);
    expect(e).toMatchObject({ code, userMessage: user, cause: body || `${status} ${text}` });
    expect(shell.messages(4)).toEqual([`API error (unlock): ${body || `${status} ${text}`}`]);
  });

  it("takes a redirect (a sign-in gateway's, say) as a failed unlock, never following it", async () => {
    answer(303, "See Other", "<html>sign in</html>");
    const e = await unlockAttachment("localhost:3000", "k", 1).catch((x) => x);
    expect(e).toBeInstanceOf(AppError);
    expect(e).toMatchObject({ code: "UNLOCK_FAILED", cause: "the service answered with a redirect (303 See Other)" });
    expect(shell.calls.find(([c]) => c === "plugin:http|fetch")![1]).toMatchObject({ maxRedirections: 0 });
  });

  it("passes a transport failure through unconverted", async () => {
    shell.on("plugin:http|fetch", () => 1);
    shell.on("plugin:http|fetch_send", () => {
      throw "error sending request: Connection refused";
    });
    await expect(unlockAttachment("localhost", "k", 1)).rejects.toBe("error sending request: Connection refused");
  });

  it("asks for the version once per run, and again after a failed query", async () => {
    answer(200, "OK");
    let n = 0;
    shell.on("plugin:app|version", () => {
      n++;
      if (n === 1) throw "no app plugin";
      return "2.0.4";
    });
    await expect(unlockAttachment("localhost", "k", 1)).rejects.toBe("no app plugin");
    await unlockAttachment("localhost", "k", 1);
    await unlockAttachment("localhost", "k", 1);
    expect(n).toBe(2);
  });
});

describe("connection test", () => {
  it.each([
    [204, "ok"],
    [200, "ok"],
    [401, "auth"],
    [403, "auth"],
    [404, "unreachable"],
    [500, "unreachable"],
  ] as const)("status %i gives %s", async (status, want) => {
    answer(status, "x");
    expect(await pingServer("localhost:3000", "k")).toBe(want);
    expect(shell.calls.find(([c]) => c === "plugin:http|fetch")![1]).toMatchObject({
      method: "GET",
      url: "http://localhost:3000/api/helper/ping",
    });
  });

  it("gives unreachable for a refused host or no response", async () => {
    expect(await pingServer("evil.com", "k")).toBe("unreachable");
    shell.on("plugin:http|fetch", () => {
      throw "url not allowed on the configured scope";
    });
    expect(await pingServer("localhost", "k")).toBe("unreachable");
  });
});
