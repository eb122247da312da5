// The keys the page uses. It runs in the browser's application world of every frame when
// the frame's document is created, so its listeners come before any of the page's and
// page script can neither see nor remove them. The host composes it inside one function,
// after a definition of `callerOrigins` (the origins the host trusts to call it).
//
// The window closes on an Escape that the page did not use. The browser tells the window
// of every key press that neither the page's script (by preventing its default action)
// nor the browser itself on the page's behalf (a search field clearing) used. But pages
// close their own dialogs on Escape without saying so: the browser counts the cancel of a
// modal <dialog> as unused, and script dialogs (role "dialog" or "alertdialog" with
// aria-modal "true", as Bootstrap's modal and consent banners make them) often leave the
// default alone. So a trusted Escape counts as used when, as it is pressed, such a dialog
// is open in the top page or in a document of one of `callerOrigins`, as far as this
// frame reaches (its own document and those of its origin).
//
// The key is marked used only after the page's listeners have had it: libraries that
// step back from an Escape whose default was prevented still close their dialogs.

let escape = null;
window.addEventListener('keydown', (event) => {
    if (!event.isTrusted || event.key !== 'Escape')
        return;
    escape = event;
    setTimeout(() => {
        if (escape === event)
            escape = null;
    }, 0);
    // A modal <dialog> of this document is cancelled after the listeners, which an earlier
    // mark would prevent: its cancel below marks the key instead.
    if (!hasModalDialog(document) && dialogOpen())
        whenPageIsDone(event, () => event.preventDefault());
}, true);
window.addEventListener('cancel', (event) => {
    if (escape !== null && event.isTrusted && event.target instanceof HTMLDialogElement)
        escape.preventDefault();
}, true);

function dialogOpen() {
    for (const view of framesUnder(window.top)) {
        let viewDocument;
        let counts;
        try {
            viewDocument = view.document;
            counts = view === window.top || callerOrigins.includes(view.origin);
        } catch (error) {
            continue;  // another origin's: out of reach
        }
        if (counts && (hasModalDialog(viewDocument) || hasScriptDialog(viewDocument)))
            return true;
    }
    return false;
}

function* framesUnder(view) {
    yield view;
    for (let i = 0; i < view.frames.length; ++i)
        yield* framesUnder(view.frames[i]);
}

function hasModalDialog(document) {
    for (const dialog of document.querySelectorAll('dialog[open]')) {
        try {
            if (dialog.matches(':modal'))
                return true;
        } catch (error) {
            // Before Chromium 105 no :modal; a modal dialog is fixed in the top layer.
            if (styleOf(dialog).position === 'fixed')
                return true;
        }
    }
    return false;
}

function hasScriptDialog(document) {
    for (const element of document.querySelectorAll('[aria-modal]')) {
        if (!isScriptDialog(element) || element.getClientRects().length === 0)
            continue;
        const style = styleOf(element);
        if (style.visibility === 'visible' && style.opacity !== '0')
            return true;
    }
    // The focus may be in one that has no box of its own or sits in a shadow tree.
    let element = document.activeElement;
    while (element && element.shadowRoot && element.shadowRoot.activeElement)
        element = element.shadowRoot.activeElement;
    for (; element; element = element.parentElement || element.getRootNode().host) {
        if (isScriptDialog(element))
            return true;
    }
    return false;
}

function isScriptDialog(element) {
    const role = (element.getAttribute('role') || '').trim().split(/\s+/)[0].toLowerCase();
    return (role === 'dialog' || role === 'alertdialog') &&
        (element.getAttribute('aria-modal') || '').trim().toLowerCase() === 'true';
}

function styleOf(element) {
    return element.ownerDocument.defaultView.getComputedStyle(element);
}

// Runs action once the page's listeners are done with event: after those of the last
// node it reaches, wherever the page stops it.
function whenPageIsDone(event, action) {
    const path = event.composedPath();
    const removals = [];
    let done = false;
    const hook = (node, capture) => {
        const listener = (seen) => {
            if (seen !== event || done || !(seen.cancelBubble || (!capture && node === window)))
                return;
            done = true;
            action();
        };
        node.addEventListener('keydown', listener, capture);
        removals.push(() => node.removeEventListener('keydown', listener, capture));
    };
    // The window's capture listeners have begun: below it, capture from the outside in,
    // then bubbling from the target out to the window.
    for (let i = path.length - 2; i >= 0; --i)
        hook(path[i], true);
    for (const node of path)
        hook(node, false);
    setTimeout(() => removals.forEach((remove) => remove()), 0);
}
