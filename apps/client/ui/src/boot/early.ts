// The page's first script: a plain script in the document's head, so it runs before anything is parsed
// into the body and therefore before the first paint. It applies the stored appearance and, while the
// gateway that came with the document is not yet live (the main module is held back until after its
// first frame), holds what the user does to it so that nothing navigates the page and the first action
// can be handed to the gateway once it is live (`takeHeldActions`).
import { applyStoredAppearance } from "../shared/appearance";
import { focusInView, gatewaySecretField } from "../screens/vault/focus";
import { installEarlyHold } from "../shared/held";

applyStoredAppearance();
installEarlyHold(document);

// The gateway focuses its secret field on display; the one in the document does it as soon as it is
// parsed, so that typing reaches it before the main module has run. (Placing it lays the document out,
// which its first frame needs anyway.)
document.addEventListener(
  "DOMContentLoaded",
  () => {
    const early = gatewaySecretField(document);
    if (early && !early.card.contains(document.activeElement)) focusInView(early.field, early.card);
  },
  { once: true },
);
