import { defineStore } from "pinia";
import { computed, ref } from "vue";

/** Carries the moment a deep link arrived to the handler that times the opening. */
export const usePerfStore = defineStore("perf", () => {
  const deepLinkAt = ref<number | null>(null);

  /** Records when a link reached the page: now, or the moment it was taken in. */
  function markDeepLinkArrival(at: number = performance.now()): void {
    deepLinkAt.value = at;
  }

  function consumeDeepLinkArrival(): number | null {
    const at = deepLinkAt.value;
    deepLinkAt.value = null;
    return at;
  }

  return { deepLinkAt: computed(() => deepLinkAt.value), markDeepLinkArrival, consumeDeepLinkArrival };
});
