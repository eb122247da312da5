// The bridge between the dialog's browser and its host. It runs in the browser's
// application world of every frame when the frame's document is created, before the
// page's own scripts. The host composes it inside one function, after definitions of
// `bridgeSecret` and `callEvent`.
//
// Page script cannot enter this world: it sees neither this script's names nor the web
// channel, and the globals, prototypes and event methods used here are this world's
// own, which page script cannot replace. What the page asks of the host arrives here
// only as `callEvent` events from the page's window.external, and the host decides
// on them by what the browser reports about their document, never by what the page says.
//
// The top frame talks to the host over the web channel's transport. A sub-frame has
// none: it posts its messages to the top frame, marked with `bridgeSecret`, which only
// these scripts know. The top frame's listener, registered before any of the page's,
// keeps them from every other listener, and relays a message only from a frame of its
// own page tree (the browser's `event.source`), with the origin the browser gives it
// (`event.origin`). Everything goes to the host through the top frame, in order, so the
// host learns of the top document's arrival before anything that its page or its frames
// ask.
//
// A message goes out the moment it arises, as a call of the host's method by name: the
// web channel's client would first wait for the host's description of its objects, and a
// document that its own script replaces at once (or that calls OpenLink and moves on)
// could be gone before that came, taking its arrival and its calls with it. The host's
// answers are of no use here, and may reach the document that came next: they are
// dropped.

const isTop = window === window.top;
const hasOwn = Object.prototype.hasOwnProperty;
// The web channel's message type of a method call.
const invokeMethod = 6;

let send;
if (isTop) {
    const pending = [];
    let nextId = 0;
    let retryMs = 10;
    const transportOf = () => {
        const transport = typeof qt === 'object' && qt !== null ? qt.webChannelTransport : undefined;
        if (!transport || typeof transport.send !== 'function')
            return null;
        if (typeof transport.onmessage !== 'function')
            transport.onmessage = () => {};
        return transport;
    };
    const flush = () => {
        const transport = transportOf();
        if (transport === null) {
            // The browser hands a frame's world its transport by a message of its own,
            // which may come after the document, and on a busy machine seconds after it.
            // What waits goes once it is there: a message given up on would hold back
            // every later one, the page's calls among them.
            setTimeout(flush, retryMs);
            retryMs = Math.min(retryMs * 2, 200);
            return;
        }
        for (const message of pending.splice(0)) {
            const [method, args] = message.arrived ? ['documentArrived', [message.isTop, message.url]]
                : message.parsed ? ['topDocumentParsed', [message.url, message.status]]
                : ['externalCalls', [message.origin, message.calls]];
            transport.send(JSON.stringify({type: invokeMethod, object: 'host', method, args, id: nextId++}));
        }
    };
    send = (message) => {
        pending.push(message);
        if (pending.length === 1)
            flush();
    };
    window.addEventListener('message', (event) => {
        const data = event.data;
        if (data === null || typeof data !== 'object' || !hasOwn.call(data, 'bridgeSecret') ||
            data.bridgeSecret !== bridgeSecret)
            return;
        event.stopImmediatePropagation();
        const source = event.source;
        if (source === null || source === window || source.top !== window)
            return;  // not a frame of this page: a pop-up, its opener, another window
        if (data.arrived === true && typeof data.url === 'string')
            send({arrived: true, isTop: false, url: data.url});
        else if (Array.isArray(data.calls))
            send({origin: event.origin, calls: data.calls});
    }, true);
} else {
    const top = window.top;
    send = (message) => {
        message.bridgeSecret = bridgeSecret;
        top.postMessage(message, '*');
    };
}

send(isTop ? {arrived: true, isTop: true, url: location.href} : {arrived: true, url: location.href});

// Once the top document has been parsed (its images, fonts and frames may still load), the
// HTTP status of the answer that brought it, as the browser recorded it: engines from
// Chromium 109 on tell it, Qt 6.4's does not (-1, as for a document of no HTTP answer). A
// document whose script never lets the parser finish says nothing.
if (isTop) {
    const url = location.href;
    document.addEventListener('DOMContentLoaded', () => {
        const entry = performance.getEntriesByType('navigation')[0];
        const status = entry === undefined ? undefined : entry.responseStatus;
        send({parsed: true, url, status: Number.isInteger(status) && status > 0 ? status : -1});
    }, {once: true});
}

// Calls made in one run of the page's script go to the host together, in order, once
// that run is over.
const queued = [];
document.addEventListener(callEvent, (event) => {
    const call = event.detail;
    if (!Array.isArray(call) || call.length !== 2 || typeof call[0] !== 'string' || !Array.isArray(call[1]))
        return;
    queued.push([call[0], call[1]]);
    if (queued.length === 1) {
        queueMicrotask(() => {
            const calls = queued.splice(0);
            send(isTop ? {origin: location.origin, calls} : {calls});
        });
    }
}, true);
