// Forms that leave for another origin. It runs in the browser's application world of
// every frame when the frame's document is created, before the page's own scripts, so
// its listener comes first. The host composes it inside one function, after a definition
// of `callerOrigins` (the origins whose pages the window shows).
//
// A form sent by GET carries its fields in its address, as a link does: one of these
// pages that sends it to another origin asks for a window of its own, which the host
// hands on like a link's. A form sent by POST is left alone: only the window can send its
// fields on.

if (callerOrigins.includes(location.origin)) {
    window.addEventListener('submit', (event) => {
        const form = event.target;
        if (!(form instanceof HTMLFormElement))
            return;
        const submitter = event.submitter;
        const overrides = (name) => submitter instanceof HTMLElement && submitter.hasAttribute('form' + name);
        const attribute = (name) => (overrides(name) ? submitter.getAttribute('form' + name)
                                                      : form.getAttribute(name));
        if ((attribute('method') || 'get').trim().toLowerCase() !== 'get')
            return;
        let action;
        try {
            action = new URL(attribute('action') || location.href, document.baseURI);
        } catch (error) {
            return;
        }
        if (callerOrigins.includes(action.origin))
            return;
        if (overrides('target'))
            submitter.setAttribute('formtarget', '_blank');
        else
            form.setAttribute('target', '_blank');
    }, true);
}
