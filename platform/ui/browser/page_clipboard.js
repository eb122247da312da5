// Keeps the clipboard from documents of every origin but the host's callers. It runs in
// the browser's application world of every frame when the frame's document is created,
// so its listeners come first, and it reads the document's origin as the browser gives
// it, which page script cannot change.
//
// The browser lets no script read the clipboard, and lets a script write it in the
// user's click or key press only; in any other document not even that: its copy, cut
// and paste events stop here, before any of the page's listeners, and do nothing.

if (!clipboardOrigins.includes(location.origin)) {
    for (const type of ['copy', 'cut', 'paste']) {
        window.addEventListener(type, (event) => {
            event.stopImmediatePropagation();
            event.preventDefault();
        }, true);
    }
}
