// @vitest-environment jsdom
import "../testing/dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h, nextTick, ref } from "vue";
import { flush, mountPage } from "../testing/mount";
import IconAction from "./IconAction.vue";

afterEach(() => {
  document.body.innerHTML = "";
});

const shownTooltip = () => document.querySelector(".v-tooltip.v-overlay--active")?.textContent?.trim();

describe("IconAction", () => {
  // Hovered, then turned off under the pointer (the pointer never leaves a
  // disabled button as far as the page can tell): no tooltip is left floating.
  it.each(["disabled", "loading"] as const)("its tooltip closes when the button turns %s under the pointer", async (state) => {
    const off = ref(false);
    const Host = defineComponent({
      setup: () => () => h(IconAction, { icon: "mdi-upload", label: "Send back", [state]: off.value, "data-testid": "send" }),
    });
    await mountPage(Host);
    await flush(); // the tooltip binds to its button after the first render
    const button = document.querySelector<HTMLElement>('[data-testid="send"]')!;
    expect(button.getAttribute("aria-label")).toBe("Send back");
    button.dispatchEvent(new MouseEvent("mouseenter"));
    await vi.waitFor(() => expect(shownTooltip()).toBe("Send back"));

    off.value = true;
    await nextTick();
    await vi.waitFor(() => expect(shownTooltip()).toBeUndefined());
    expect(button.hasAttribute("disabled")).toBe(state === "disabled");

    // Back on: the tooltip works again.
    off.value = false;
    await nextTick();
    button.dispatchEvent(new MouseEvent("mouseleave"));
    button.dispatchEvent(new MouseEvent("mouseenter"));
    await vi.waitFor(() => expect(shownTooltip()).toBe("Send back"));
  });
});
