// Page-side bindings of the shell: typed wrappers around window.__TEZ_SHELL__,
// which the shell injects into every page of its own.

export type InvokeArgs = Record<string, unknown> | unknown[] | ArrayBuffer | Uint8Array;

/** LogLevel: 1 trace, 2 debug, 3 info, 4 warn, 5 error. */
export type LogLevel = 1 | 2 | 3 | 4 | 5;

export interface LogEventPayload {
  message: string;
  level: LogLevel;
}

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

interface ShellGlobal {
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  channel(onmessage: (message: unknown) => void): number;
  closeChannel(id: number): void;
  listen(event: string, handler: (e: unknown) => void): Promise<() => Promise<unknown>>;
}

declare global {
  interface Window {
    __TEZ_SHELL__?: ShellGlobal;
  }
}

function shell(): ShellGlobal {
  const s = window.__TEZ_SHELL__;
  if (!s) throw new Error("not running inside TEZ Helper");
  return s;
}

/** The shell object itself, for state that is valid only as long as it is. */
export function shellInUse(): object {
  return shell();
}

/** Calls a host command or "plugin:{plugin}|{command}"; rejects with the host's error text. */
export function invoke<T>(cmd: string, args?: InvokeArgs): Promise<T> {
  return shell().invoke(cmd, args) as Promise<T>;
}

/** Subscribes to a host event; resolves to the function that ends the subscription. */
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const unlisten = await shell().listen(event, (e) => handler(e as ShellEvent<T>));
  return () => {
    void unlisten();
  };
}

/** A channel the host can send any number of messages to after a call. */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = shell().channel((m) => this.onmessage(m as T));
  }

  close(): void {
    shell().closeChannel(this.id);
  }

  toJSON(): string {
    return `tez-channel:${this.id}`;
  }
}
