import { describe, expect, it } from "vitest";
import { AppError, createAppError, stripHttpPrefix, toAppError, toKeychainError, toUserMessage } from ".";

const AUTH = "Authentication failed \u2014 check your API key";

describe("toAppError", () => {
  it.each([
    ["AUTH_MISSING::HTTP 401: no such key", "upload", "AUTH_MISSING", AUTH],
    ["AUTH_MISSING::anything", "download", "AUTH_MISSING", AUTH],
    ["FILE_NOT_FOUND::no content", "download", "FILE_NOT_FOUND", "File not found on server"],
    ["NETWORK_ERROR::error sending request: Connection refused", "upload", "NETWORK_ERROR", "Could not reach the TEZ server"],
    ["UPLOAD_FAILED::HTTP 500: locked by someone", "upload", "UPLOAD_FAILED", "locked by someone"],
    ["UPLOAD_FAILED::HTTP 500", "upload", "UPLOAD_FAILED", "HTTP 500"],
    ["UPLOAD_FAILED::", "upload", "UPLOAD_FAILED", "UPLOAD_FAILED::"],
    ["UPLOAD_FAILED::open /x: denied\nsecond line", "upload", "UPLOAD_FAILED", "open /x: denied\nsecond line"],
    ["DOWNLOAD_FAILED::HTTP 502: bad\ngateway", "download", "DOWNLOAD_FAILED", "bad\ngateway"],
    ["UNKNOWN::something odd", "download", "UNKNOWN", "something odd"],
    ["FILE_IN_USE::held", "upload", "FILE_IN_USE", "held"],
    ["Command download_file not found", "download", "DOWNLOAD_FAILED", "Command download_file not found"],
    ["Command upload_file not found", "upload", "UPLOAD_FAILED", "Command upload_file not found"],
    ["Download_FAILED::x", "download", "DOWNLOAD_FAILED", "Download_FAILED::x"],
    ["NOT_A_CODE::x", "upload", "UPLOAD_FAILED", "NOT_A_CODE::x"],
    [" AUTH_MISSING::x", "upload", "UPLOAD_FAILED", " AUTH_MISSING::x"],
  ] as const)("%j (%s)", (text, op, code, user) => {
    const e = toAppError(text, op);
    expect(e).toBeInstanceOf(AppError);
    expect(e).toBeInstanceOf(Error);
    expect(e.name).toBe("AppError");
    expect(e.code).toBe(code);
    expect(e.userMessage).toBe(user);
    expect(e.message).toBe(user);
    expect(e.cause).toBe(text);
  });

  it("reads an error value's message", () => {
    const e = toAppError(new Error("ZIP_EXTRACT_FAILED::read zip: bad"), "download");
    expect(e.code).toBe("ZIP_EXTRACT_FAILED");
    expect(e.userMessage).toBe("read zip: bad");
  });

  it("accepts values that are not texts", () => {
    expect(toAppError(undefined, "unlock").userMessage).toBe("undefined");
    expect(toAppError(42, "unlock").code).toBe("UNLOCK_FAILED");
    expect(toAppError(Object.create(null), "upload").code).toBe("UPLOAD_FAILED");
  });
});

describe("stripHttpPrefix", () => {
  it.each([
    ["HTTP 404: gone", "gone"],
    ["HTTP 404", "HTTP 404"],
    ["HTTP 404: ", "HTTP 404: "],
    ["HTTP x: y", "HTTP x: y"],
    ["mkdir /a: denied", "mkdir /a: denied"],
  ])("%j", (m, want) => expect(stripHttpPrefix(m)).toBe(want));
});

describe("toKeychainError", () => {
  it("drops the code prefix", () => {
    const e = toKeychainError("KEYCHAIN_FAILED::credential key not allowed: 'x'");
    expect(e.code).toBe("KEYCHAIN_FAILED");
    expect(e.userMessage).toBe("credential key not allowed: 'x'");
    expect(e.cause).toBe("KEYCHAIN_FAILED::credential key not allowed: 'x'");
  });

  it("keeps any other text whole, still as KEYCHAIN_FAILED", () => {
    for (const t of ["Command keychain_get not found", "AUTH_MISSING::x", "KEYCHAIN_FAILED:x"]) {
      const e = toKeychainError(t);
      expect(e.code).toBe("KEYCHAIN_FAILED");
      expect(e.userMessage).toBe(t);
    }
  });
});

describe("toUserMessage and createAppError", () => {
  it("shows an AppError's user text, never its cause", () => {
    expect(toUserMessage(createAppError("UNLOCK_FAILED", "shown", "logged"))).toBe("shown");
  });
  it.each([
    [new TypeError("boom"), "boom"],
    [42, "42"],
    ["text", "text"],
    [null, "null"],
  ])("%j", (v, want) => expect(toUserMessage(v)).toBe(want));

  it("sets a cause only when one is given and not empty", () => {
    expect(createAppError("UNKNOWN", "x").cause).toBeUndefined();
    expect(createAppError("UNKNOWN", "x", "").cause).toBeUndefined();
    expect(createAppError("UNKNOWN", "x", "why").cause).toBe("why");
  });
});
