import { computed, type ComputedRef, type Ref } from "vue";

/**
 * A store's state as others see it: readable and reactive, changed only by
 * the store's own actions.
 */
export const readOnly = <T>(r: Ref<T>): ComputedRef<T> => computed(() => r.value);
