// Runs in every frame of the dialog's browser when its document is created, before
// the page's own scripts. The host composes it inside one function, after the web
// channel's client library and a definition of `externalEnabled`.
//
// The top frame talks to the host over the web channel; sub-frames post their
// messages to the top frame, which relays them. Everything goes through one queue
// per frame, so the host sees messages in the order a frame sent them.

const bridgeKey = '__quarrinHalvornBridge';
const topWindow = window.top;
const isTop = window === topWindow;
const hasOwn = Object.prototype.hasOwnProperty;
const mapArgs = Array.prototype.map;
const queueTask = typeof queueMicrotask === 'function' ? queueMicrotask : (f) => Promise.resolve().then(f);

let send;
if (isTop) {
    const pending = [];
    let host = null;
    const deliver = (message) => {
        if (typeof message.frame === 'string')
            host.frameLoaded(message.frame);
        else if (Array.isArray(message.calls))
            host.externalCalls(message.calls);
    };
    send = (message) => {
        if (host)
            deliver(message);
        else
            pending.push(message);
    };
    if (typeof qt === 'object' && qt !== null && qt.webChannelTransport) {
        new QWebChannel(qt.webChannelTransport, (channel) => {
            host = channel.objects.host;
            pending.splice(0).forEach(deliver);
        });
    }
    window.addEventListener('message', (event) => {
        const data = event.data;
        if (data === null || typeof data !== 'object' || !hasOwn.call(data, bridgeKey))
            return;
        // The page's own listeners never see the bridge's messages.
        event.stopImmediatePropagation();
        const message = data[bridgeKey];
        if (message !== null && typeof message === 'object')
            send(message);
    }, true);
} else {
    send = (message) => topWindow.postMessage({[bridgeKey]: message}, '*');
}

// A frame's document has arrived (the top frame's own is reported by the browser).
// The empty document a frame starts with does not count.
if (!isTop && location.href !== 'about:blank')
    send({frame: location.href});

if (externalEnabled) {
    // window.external: any member is a method; calls made in one run of script go
    // to the host together, in order, once that run is over.
    const queued = [];
    let flushScheduled = false;
    const flush = () => {
        flushScheduled = false;
        const calls = queued.splice(0);
        if (calls.length > 0)
            send({calls});
    };
    const encode = (value) => {
        switch (typeof value) {
        case 'string': return ['s', value];
        case 'number': return ['n', value];
        case 'boolean': return ['b', value];
        case 'undefined': return ['u'];
        default: return value === null ? ['z'] : ['o'];
        }
    };
    // Not a thenable, so that awaiting or resolving with it does not call the host.
    const isMember = (name) => typeof name === 'string' && name !== 'then';
    const external = new Proxy(Object.create(null), {
        get(target, name) {
            if (!isMember(name))
                return undefined;
            return function () {
                queued.push([name, mapArgs.call(arguments, encode)]);
                if (!flushScheduled) {
                    flushScheduled = true;
                    queueTask(flush);
                }
            };
        },
        has(target, name) {
            return isMember(name);
        },
    });
    Object.defineProperty(window, 'external', {value: external, configurable: true, writable: true, enumerable: true});
}
