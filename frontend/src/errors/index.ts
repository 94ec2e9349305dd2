// The page's error value and the conversions of host failure texts into it.

export const AppErrorCode = {
  AUTH_MISSING: "AUTH_MISSING",
  DOWNLOAD_FAILED: "DOWNLOAD_FAILED",
  UPLOAD_FAILED: "UPLOAD_FAILED",
  UNLOCK_FAILED: "UNLOCK_FAILED",
  FILE_IN_USE: "FILE_IN_USE",
  FILE_NOT_FOUND: "FILE_NOT_FOUND",
  NETWORK_ERROR: "NETWORK_ERROR",
  ZIP_EXTRACT_FAILED: "ZIP_EXTRACT_FAILED",
  KEYCHAIN_FAILED: "KEYCHAIN_FAILED",
  INVALID_DEEP_LINK: "INVALID_DEEP_LINK",
  UNKNOWN: "UNKNOWN",
} as const;
export type AppErrorCode = (typeof AppErrorCode)[keyof typeof AppErrorCode];

const knownCodes = new Set<string>(Object.values(AppErrorCode));

export const isAppErrorCode = (s: string): s is AppErrorCode => knownCodes.has(s);

/** Fixed texts shown in place of the host's message for these codes. */
export const errorUserMessages: Partial<Record<AppErrorCode, string>> = {
  AUTH_MISSING: "Authentication failed \u2014 check your API key",
  FILE_NOT_FOUND: "File not found on server",
  NETWORK_ERROR: "Could not reach the TEZ server",
};

/** The code of an operation's failure whose text carries none of its own. */
export const operationErrorCodes = {
  download: AppErrorCode.DOWNLOAD_FAILED,
  upload: AppErrorCode.UPLOAD_FAILED,
  unlock: AppErrorCode.UNLOCK_FAILED,
} as const;
export type Operation = keyof typeof operationErrorCodes;

export class AppError extends Error {
  override readonly name = "AppError";
  readonly code: AppErrorCode;
  readonly userMessage: string;
  /** The failure as received, for the log. */
  override readonly cause?: string;

  constructor(code: AppErrorCode, userMessage: string, cause?: string) {
    super(userMessage);
    this.code = code;
    this.userMessage = userMessage;
    if (cause !== undefined) this.cause = cause;
  }
}

export function createAppError(code: AppErrorCode, userMessage: string, cause?: string): AppError {
  return new AppError(code, userMessage, cause === undefined || cause === "" ? undefined : cause);
}

/** A thrown value as text: an error's message, else its text form (host failures arrive as texts). */
export function textOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  try {
    return String(value);
  } catch {
    // An object whose conversion throws (no prototype, a hostile toString).
    return Object.prototype.toString.call(value);
  }
}

/** The text to show the user for any thrown value. */
export function toUserMessage(value: unknown): string {
  if (value instanceof AppError) return value.userMessage;
  return textOf(value);
}

/** "HTTP 500: body" gives the body; "HTTP 500" alone and anything else stay as they are. */
export function stripHttpPrefix(message: string): string {
  const m = /^HTTP \d+: ([\s\S]+)$/.exec(message);
  return m ? m[1] : message;
}

const codedText = /^([A-Z_]+)::([\s\S]*)$/;

/** A host command's failure ("CODE::message" or a plain text) as an AppError. */
export function toAppError(failure: unknown, operation: Operation): AppError {
  const whole = textOf(failure);
  const m = codedText.exec(whole);
  if (m && isAppErrorCode(m[1])) {
    const code = m[1];
    const rest = m[2];
    const user = errorUserMessages[code] ?? (rest !== "" ? stripHttpPrefix(rest) : whole);
    return new AppError(code, user, whole);
  }
  return new AppError(operationErrorCodes[operation], whole, whole);
}

const keychainPrefix = `${AppErrorCode.KEYCHAIN_FAILED}::`;

/** A credential command's failure: always KEYCHAIN_FAILED, the message without the code. */
export function toKeychainError(failure: unknown): AppError {
  const whole = textOf(failure);
  const user = whole.startsWith(keychainPrefix) ? whole.slice(keychainPrefix.length) : whole;
  return createAppError(AppErrorCode.KEYCHAIN_FAILED, user, whole);
}

/** The whole text of a failure for the log: an AppError's cause when it has one. */
export function errorText(value: unknown): string {
  if (value instanceof AppError) return value.cause ?? value.userMessage;
  return textOf(value);
}

/**
 * Waits for the promise and drops its failure: for log lines, notices and
 * dialogs whose loss must not stop or change the operation that makes them.
 */
export async function quietly(p: Promise<unknown>): Promise<void> {
  try {
    await p;
  } catch {
    /* lost; the caller goes on */
  }
}
