// The log list's scroll state: follows the end while the user is at (or
// within 8 px of) the bottom, stays put once they scroll away.
import { nextTick, ref, watch, type Ref } from "vue";

/** The part of a scrolling element this needs (an HTMLElement in the page). */
export interface ScrollBox {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
}

export const topSlackPx = 4;
export const bottomSlackPx = 8;

export function useFollowScroll(list: Ref<ScrollBox | null>, rowCount: () => number, expanded: () => boolean) {
  const isAtBottom = ref(true);
  const isAtTop = ref(true);

  function onScroll(): void {
    const el = list.value;
    if (!el) return;
    isAtTop.value = el.scrollTop < topSlackPx;
    isAtBottom.value = el.scrollHeight - el.scrollTop - el.clientHeight < bottomSlackPx;
  }

  function scrollToBottom(): void {
    const el = list.value;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    isAtBottom.value = true;
  }

  watch(rowCount, () => {
    if (isAtBottom.value) void nextTick(scrollToBottom);
  }, { flush: "post" });

  watch(expanded, (open) => {
    if (open) void nextTick(scrollToBottom);
  }, { flush: "post" });

  return { isAtBottom, isAtTop, onScroll, scrollToBottom };
}
