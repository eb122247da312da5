// navigator.clipboard.writeText as a document of the host's callers sees it. It runs in the
// page's world of every frame when the frame's document is created, before the page's
// scripts; the host composes it inside one function, after a definition of
// `clipboardOrigins`.
//
// The engine grants its asynchronous clipboard to a whole page or to none of it, and then
// to reading as well; the host grants it to none. Here a document that may write the
// clipboard writes the text as its own copy command would, on the same terms: in the
// user's click or key press, or shortly after it (the browser's user activation), and
// not otherwise. Page script may replace anything here: it can only do what it could
// with document.execCommand('copy') itself.

const clipboard = navigator.clipboard;
if (clipboardOrigins.includes(location.origin) && clipboard) {
    const execCommand = Document.prototype.execCommand;
    const setData = DataTransfer.prototype.setData;
    const preventDefault = Event.prototype.preventDefault;
    const stop = Event.prototype.stopImmediatePropagation;
    const apply = Reflect.apply;
    const doc = document;
    let writing = null;
    window.addEventListener('copy', (event) => {
        if (writing === null)
            return;
        apply(stop, event, []);
        apply(setData, event.clipboardData, ['text/plain', writing]);
        apply(preventDefault, event, []);
    }, true);
    Object.defineProperty(clipboard, 'writeText', {
        configurable: true,
        writable: true,
        enumerable: true,
        value: function writeText(text) {
            writing = String(text);
            let written = false;
            try {
                written = apply(execCommand, doc, ['copy']);
            } finally {
                writing = null;
            }
            return written ? Promise.resolve()
                : Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
        },
    });
}
