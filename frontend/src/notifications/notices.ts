export type NoticeKind = "success" | "info" | "warning";

export interface Notice {
  text: string;
  color: NoticeKind;
  prependIcon: string;
  timeout: number;
}

export const notificationIcons: Record<NoticeKind, string> = {
  success: "mdi-check-circle-outline",
  info: "mdi-information-outline",
  warning: "mdi-alert-outline",
};

export const notificationTimeouts: Record<NoticeKind, number> = {
  success: 4000,
  info: 4000,
  warning: 6000,
};

export function makeNotice(kind: NoticeKind, text: string): Notice {
  return { text, color: kind, prependIcon: notificationIcons[kind], timeout: notificationTimeouts[kind] };
}
