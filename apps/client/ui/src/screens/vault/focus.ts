// Focuses the secret field without the web view's own scrolling, which on a short window leaves the field
// half under the window's edge. Instead the card's top comes into view, with the field where both fit.
export function focusInView(field: HTMLElement, card: HTMLElement) {
  field.focus({ preventScroll: true });
  const fieldBox = field.getBoundingClientRect();
  const height = window.innerHeight;
  if (fieldBox.top >= 0 && fieldBox.bottom <= height) return;
  const margin = 16;
  const cardTop = card.getBoundingClientRect().top;
  const bothFit = fieldBox.bottom - cardTop + 2 * margin <= height;
  window.scrollBy({ top: bothFit ? cardTop - margin : fieldBox.bottom + margin - height, behavior: "instant" });
}

// The gateway's card and its secret field (the form's first input), when the document shows the gateway.
export function gatewaySecretField(doc: Document): { field: HTMLInputElement; card: HTMLElement } | null {
  const card = doc.querySelector<HTMLElement>("main.gateway .gateway__card");
  const field = card?.querySelector<HTMLInputElement>(".gateway__form input");
  return card && field ? { field, card } : null;
}
