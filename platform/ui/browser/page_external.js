// window.external as the page's own script sees it. It runs in the page's world of every
// frame when the frame's document is created, before the page's scripts; the host
// composes it inside one function, after definitions of `methodNames` (the host's
// methods), `callerOrigins` (the origins whose documents may call them) and `callEvent`.
//
// It only forwards: a call becomes a synchronous `callEvent` on the document, which the
// bridge in the application world takes up; the checks are made there and by the host.
// Page script may replace anything here or fake the event: it can only ever ask for
// what its own document could ask anyway. Names match without regard to letter case;
// any other name is undefined, so calling it throws. In a document of any other origin,
// window.external has no members at all.

const apply = Reflect.apply;
const dispatchEvent = EventTarget.prototype.dispatchEvent;
const charCodeAt = String.prototype.charCodeAt;
const CallEvent = CustomEvent;
const doc = document;

const foldedCode = (text, i) => {
    const c = apply(charCodeAt, text, [i]);
    return c >= 0x41 && c <= 0x5A ? c + 0x20 : c;
};
const sameName = (a, b) => {
    if (a.length !== b.length)
        return false;
    for (let i = 0; i < a.length; ++i) {
        if (foldedCode(a, i) !== foldedCode(b, i))
            return false;
    }
    return true;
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

let allowed = false;
for (let i = 0; i < callerOrigins.length; ++i)
    allowed = allowed || callerOrigins[i] === location.origin;

const methods = [];
if (allowed) {
    for (let i = 0; i < methodNames.length; ++i) {
        const name = methodNames[i];
        methods[i] = function () {
            const args = [];
            for (let j = 0; j < arguments.length; ++j)
                args[j] = encode(arguments[j]);
            apply(dispatchEvent, doc, [new CallEvent(callEvent, {detail: [name, args]})]);
        };
    }
}
const methodFor = (name) => {
    if (typeof name !== 'string')
        return undefined;
    for (let i = 0; i < methods.length; ++i) {
        if (sameName(methodNames[i], name))
            return methods[i];
    }
    return undefined;
};

const external = new Proxy(Object.create(null), {
    get: (target, name) => methodFor(name),
    has: (target, name) => methodFor(name) !== undefined,
});
Object.defineProperty(window, 'external', {value: external, configurable: true, writable: true, enumerable: true});
