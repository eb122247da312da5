// The keys the page uses. It runs in the browser's application world of every frame when
// the frame's document is created, so its listeners come before any of the page's and
// page script can neither see nor remove them.
//
// The window closes on an Escape that the page did not use. The browser tells the window
// of every key press that neither the page's script (by preventing its default action)
// nor the browser itself on the page's behalf (a search field clearing) used; but when
// Escape cancels the page's own modal dialog, the browser counts the key as unused. So
// while a trusted Escape key press is being handled, a dialog's cancel marks it used.

let escape = null;
window.addEventListener('keydown', (event) => {
    if (!event.isTrusted || event.key !== 'Escape')
        return;
    escape = event;
    setTimeout(() => {
        if (escape === event)
            escape = null;
    }, 0);
}, true);
window.addEventListener('cancel', (event) => {
    if (escape !== null && event.isTrusted && event.target instanceof HTMLDialogElement)
        escape.preventDefault();
}, true);
