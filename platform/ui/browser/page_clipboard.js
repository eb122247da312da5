// Keeps the clipboard from the script of documents of every origin but the host's
// callers; the user's own copy, cut and paste work in every document. It runs in the
// browser's application world of every frame when the frame's document is created, so
// its listeners come first, and it reads the document's origin as the browser gives it,
// which page script cannot change.
//
// The browser lets no script read the clipboard, and lets a script write it in the
// user's click or key press only; in any other document not even that. There a copy,
// cut or paste event is the user's when it comes from the key press itself: the browser
// carries out the key's command after the page's listeners of that keydown are done
// (while they run, it is page script that asks), and before the key is released. The
// page's own listeners never see the user's event, so they can neither read what the
// user pastes nor put their own text in place of what the user copies; the browser does
// what the user asked. Any other such event stops here and does nothing.

if (!clipboardOrigins.includes(location.origin)) {
    // The event each key's command fires (Windows key codes, as the browser gives them).
    const commandOf = (event) => {
        const ctrl = event.ctrlKey || event.metaKey;
        const plain = !event.altKey && !event.shiftKey;
        switch (event.keyCode) {
        case 67: return ctrl && plain ? 'copy' : null;  // C
        case 88: return ctrl && plain ? 'cut' : null;  // X
        case 86: return ctrl && plain ? 'paste' : null;  // V
        case 45: return ctrl && !event.shiftKey ? 'copy' : event.shiftKey && !ctrl ? 'paste' : null;  // Insert
        case 46: return event.shiftKey && !ctrl ? 'cut' : null;  // Delete
        default: return null;
        }
    };
    let userKey = null;
    window.addEventListener('keydown', (event) => {
        userKey = event.isTrusted && commandOf(event) !== null ? event : null;
    }, true);
    window.addEventListener('keyup', () => {
        userKey = null;
    }, true);
    for (const type of ['copy', 'cut', 'paste']) {
        window.addEventListener(type, (event) => {
            const key = userKey;
            userKey = null;
            event.stopImmediatePropagation();
            if (!event.isTrusted || key === null || key.eventPhase !== Event.NONE || commandOf(key) !== type)
                event.preventDefault();
        }, true);
    }
}
