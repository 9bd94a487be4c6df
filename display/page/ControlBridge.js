// The page's side of the display program's control host: the bridge between
// the page's elements and the program's controls, put into the top frame of
// the display page before any of its own script runs. An <object> element
// whose classid is "clsid:<class id>" becomes a control made by the program:
// its members are the element's properties and methods (by name, without
// regard to case), its events reach handlers
// attached with attachEvent, addEventListener and <script for= event=>
// blocks. Where each control's picture goes (the part of its element's box
// the page shows, and the stacking) is the placement's, the function
// `placeControls` this one is given (ControlPlacement.js).
// Each exchange with the program waits for its main thread, which a busy
// machine gives few turns: what needs no answer (a control made once its
// class is known, a property of it set, a method called that gives nothing
// back) is held back and goes with the next request that needs one, or at
// the end of the script's task, so a control made and set up costs one
// exchange. Reads and other method calls are answered synchronously, with
// the control's own value; a held request the control refuses is reported
// as an error of the page, as a timer's would be.
// The program calls this function with the page's key, which every
// request carries: requests without it (another frame) are refused. The key
// lives in this closure and in the request texts alone: it is never a
// property of an object and never passes through a function the page can
// replace, so no setter, toJSON or substitute built-in of the page sees it.
(function (key, placeControls) {
    "use strict";
    if (window.top !== window) return;
    // The view puts this script into the page again whenever the page opens
    // its document anew (document.open, or document.write after the load):
    // by then the page's own script has had the built-ins, so a second start
    // would take over what the page put in their place and hand it the key.
    // The first start left its mark on the window, which no script can take
    // away or hide (the `in` operator passes through no code of the page),
    // and the host it set up goes on serving the document.
    if ("__dorivanControlEvent" in window) return;

    // Kept before the page's own script runs, so nothing it redefines
    // changes how the program is reached.
    const apply = Reflect.apply;
    const Request = XMLHttpRequest;
    const open = XMLHttpRequest.prototype.open;
    const send = XMLHttpRequest.prototype.send;
    const responseText = Object.getOwnPropertyDescriptor(XMLHttpRequest.prototype, "responseText").get;
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const now = Date.now;
    const objectPrototype = HTMLObjectElement.prototype;
    const nativeAdd = EventTarget.prototype.addEventListener;
    const nativeRemove = EventTarget.prototype.removeEventListener;
    const getAttribute = Element.prototype.getAttribute;
    const MakeFunction = Function;
    const later = queueMicrotask;
    const isArray = Array.isArray;
    const endpoint = "dorivan-control:///";

    const controls = new WeakMap();  // element -> its control (or a refusal)
    const live = new Map();          // handle -> control
    const bound = new WeakSet();     // <script for> blocks already attached
    // What this document learnt of each class from its first control: its
    // events, whether it has a picture, and which of its members are
    // properties, methods or none (the same for every control of a class).
    const classes = new Map();       // class id (lower case) -> its shape
    // Requests held back, each with the control it makes (creates only), in
    // the order the script asked; a held control's handle is -k, the k-th
    // create in them, until the program's answer names it.
    let held = [];
    let heldCreates = 0;
    let sendLater = false;

    // One synchronous exchange with the program; its answer, or null.
    // The body is {"k":<key>,"r":<request>}, joined as text: the key is
    // hexadecimal digits and dashes, which need no escaping.
    function exchange(request) {
        const body = '{"k":"' + key + '","r":' + stringify(request) + "}";
        const xhr = new Request();
        // Stamped with when it was asked: the page waits for the program from then.
        apply(open, xhr, ["POST", endpoint + "?t=" + apply(now, Date, []), false]);
        apply(send, xhr, [body]);
        try {
            return parse(apply(responseText, xhr, []));
        } catch (e) {
            return null;
        }
    }

    function failure(answer) {
        if (!answer) return new Error("the display program did not answer");
        const error = new Error(answer.e);
        error.number = answer.c | 0;
        return error;
    }

    function report(error) {
        setTimeout(function () { throw error; });
    }

    // The held requests and `request` (null: none) in one exchange; the
    // answer to `request`, or an Error thrown.
    function ask(request) {
        const sent = held;
        held = [];
        heldCreates = 0;
        if (sent.length === 0) {
            if (request === null) return null;
            const answer = exchange(request);
            if (!answer || !answer.ok) throw failure(answer);
            return answer;
        }
        const requests = [];
        for (let i = 0; i < sent.length; ++i) requests[i] = sent[i].request;
        if (request !== null) requests[sent.length] = request;
        const whole = exchange({op: "batch", l: requests});
        const answers = whole && whole.ok && isArray(whole.l) && whole.l.length === requests.length ? whole.l : null;
        const made = [];
        for (let i = 0; i < sent.length; ++i) {
            const answer = answers ? answers[i] : whole;
            const control = sent[i].control;
            if (answer && answer.ok) {
                if (control) {
                    control.handle = answer.h;
                    if (control.released) continue;
                    live.set(control.handle, control);
                    made[made.length] = control;
                }
                continue;
            }
            if (control) {
                control.released = true;
                controls.set(control.element, {refused: true});
            }
            report(failure(answer));
        }
        for (let i = 0; i < made.length; ++i) placement.controlMade();
        if (request === null) return null;
        const answer = answers ? answers[sent.length] : whole;
        if (!answer || !answer.ok) throw failure(answer);
        return answer;
    }

    // Holds a request that needs no answer, sent with the next one that
    // does or at the end of this task.
    function hold(request, control) {
        held[held.length] = {request: request, control: control || null};
        if (sendLater) return;
        sendLater = true;
        later(function () {
            sendLater = false;
            if (held.length === 0) return;
            ask(null);
        });
    }

    // How a request names the control: its handle, or its place among the
    // held creates.
    function target(control) {
        if (control.released) throw new Error("the control was released");
        return control.handle !== 0 ? control.handle : -control.slot;
    }

    // Only values go to the program: numbers, texts, booleans, nothing.
    function argument(value) {
        if (value === undefined || value === null) return null;
        const kind = typeof value;
        if (kind === "number" || kind === "string" || kind === "boolean") return value;
        if (value instanceof Number || value instanceof String || value instanceof Boolean) return value.valueOf();
        throw new TypeError("a control takes numbers, texts and booleans");
    }

    function classOf(element) {
        const text = apply(getAttribute, element, ["classid"]);
        const match = text && /^\s*clsid:\s*\{?([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\}?\s*$/i.exec(text);
        return match ? match[1] : null;
    }

    // "OnConnect(nID, ok)" -> ["OnConnect", ["nID", "ok"]]
    function eventHeading(text) {
        const match = /^\s*([A-Za-z_$][\w$]*)\s*(?:\(([^)]*)\))?\s*;?\s*$/.exec(text || "");
        if (!match) return null;
        const names = (match[2] || "").split(",").map(function (n) { return n.trim(); }).filter(Boolean);
        return [match[1], names];
    }

    function bindScript(script) {
        if (bound.has(script)) return;
        const target = document.getElementById(apply(getAttribute, script, ["for"]) || "");
        const control = target && controls.get(target);
        if (!control || control.refused) return;
        const heading = eventHeading(apply(getAttribute, script, ["event"]));
        if (!heading) return;
        bound.add(script);
        let handler;
        try {
            handler = apply(MakeFunction, null, heading[1].concat([script.text]));
        } catch (e) {
            setTimeout(function () { throw e; });
            return;
        }
        control.handlers.push({name: heading[0].toLowerCase(), fn: handler});
    }

    // The element's control, made on first need; null for an element that
    // is no control (or whose control could not be made or was released).
    function ensure(element) {
        let control = controls.get(element);
        if (control) return control.refused ? null : control;
        if (!element.isConnected || element.ownerDocument !== document) return null;
        const clsid = classOf(element);
        if (!clsid) return null;
        const params = [];
        for (const child of element.children) {
            if (child.localName !== "param") continue;
            const name = apply(getAttribute, child, ["name"]);
            if (name) params.push([name, apply(getAttribute, child, ["value"]) || ""]);
        }
        const request = {op: "create", c: clsid, p: params};
        const kind = classes.get(clsid.toLowerCase());
        if (kind) {
            // A class this document has made before: nothing to learn from the answer.
            control = {handle: 0, slot: ++heldCreates, element: element, shown: kind.shown, members: new Map(),
                       kind: kind, handlers: []};
            hold(request, control);
        } else {
            let answer;
            try {
                answer = ask(request);
            } catch (e) {
                controls.set(element, {refused: true});
                report(e);
                return null;
            }
            const events = new Map();
            for (const name of answer.ev) events.set(name.toLowerCase(), name);
            const learnt = {shown: !!answer.w, events: events, properties: new Set(), methods: new Set(),
                            voids: new Set(), absent: new Set()};
            classes.set(clsid.toLowerCase(), learnt);
            control = {handle: answer.h, element: element, shown: learnt.shown, members: new Map(), kind: learnt,
                       handlers: []};
            live.set(control.handle, control);
        }
        controls.set(element, control);
        for (const script of document.querySelectorAll("script[for][event]")) bindScript(script);
        if (control.handle !== 0) placement.controlMade();
        return control;
    }

    function release(control) {
        if (control.released) return;
        const request = {op: "release", h: target(control)};
        control.released = true;
        live.delete(control.handle);
        controls.set(control.element, {refused: true});
        try {
            ask(request);
        } catch (e) {
            // The program has let it go already.
        }
    }

    function member(control, name) {
        const lower = name.toLowerCase();
        const known = control.members.get(lower);
        if (known) return known;
        const kind = control.kind;
        if (kind.absent.has(lower)) return undefined;
        if (!kind.methods.has(lower)) {
            const answer = ask({op: "get", h: target(control), n: name});
            if (answer.u) {
                kind.absent.add(lower);
                return undefined;
            }
            if (!answer.m) {
                kind.properties.add(lower);
                return {value: answer.v};
            }
            kind.methods.add(lower);
            if (answer.n) kind.voids.add(lower);
        }
        const method = {fn: function () {
            const values = [];
            for (let i = 0; i < arguments.length; ++i) values[i] = argument(arguments[i]);
            const request = {op: "call", h: target(control), n: name, a: values};
            if (kind.voids.has(lower)) {
                hold(request);
                return undefined;
            }
            return ask(request).v;
        }};
        control.members.set(lower, method);
        return method;
    }

    // Sets a member of the control; false when the control has no such member.
    function put(control, name, value) {
        const lower = name.toLowerCase();
        const kind = control.kind;
        if (kind.absent.has(lower)) return false;
        const request = {op: "put", h: target(control), n: name, a: [argument(value)]};
        if (kind.properties.has(lower)) {
            hold(request);
            return true;
        }
        const answer = ask(request);
        if (answer.u) {
            kind.absent.add(lower);
            return false;
        }
        kind.properties.add(lower);
        return true;
    }

    function attachEvent(name, handler) {
        const control = ensure(this);
        if (!control || typeof name !== "string" || typeof handler !== "function") return false;
        control.handlers.push({name: name.toLowerCase(), fn: handler});
        return true;
    }

    function detachEvent(name, handler) {
        const control = ensure(this);
        if (!control || typeof name !== "string") return;
        const wanted = name.toLowerCase();
        const at = control.handlers.findIndex(function (h) { return h.name === wanted && h.fn === handler; });
        if (at >= 0) control.handlers.splice(at, 1);
    }

    const own = new Map([["attachevent", attachEvent], ["detachevent", detachEvent]]);

    // Members the element itself does not have come from its control.
    const above = Object.getPrototypeOf(objectPrototype);
    Object.setPrototypeOf(objectPrototype, new Proxy(above, {
        get: function (target, name, receiver) {
            if (typeof name !== "string" || name in target || !(receiver instanceof HTMLObjectElement))
                return Reflect.get(target, name, receiver);
            const lower = name.toLowerCase();
            if (lower === "classid") return apply(getAttribute, receiver, ["classid"]) || "";
            const control = ensure(receiver);
            if (!control) return undefined;
            if (own.has(lower)) return own.get(lower);
            const found = member(control, name);
            if (!found) return undefined;
            return found.fn || found.value;
        },
        set: function (target, name, value, receiver) {
            if (typeof name !== "string" || name in target || !(receiver instanceof HTMLObjectElement))
                return Reflect.set(target, name, value, receiver);
            if (name.toLowerCase() === "classid") {
                receiver.setAttribute("classid", String(value));
                return true;
            }
            const control = ensure(receiver);
            if (control && put(control, name, value)) return true;
            return Reflect.set(target, name, value, receiver);
        },
        has: function (target, name) {
            return Reflect.has(target, name);
        }
    }));

    function listenerOf(control, type) {
        return typeof type === "string" && control.kind.events.has(type.toLowerCase());
    }
    Object.defineProperty(objectPrototype, "addEventListener", {configurable: true, writable: true,
        value: function (type, listener, options) {
            const control = classOf(this) ? ensure(this) : null;
            if (!control || !listenerOf(control, type)) return apply(nativeAdd, this, [type, listener, options]);
            if (!listener) return;
            const name = type.toLowerCase();
            if (control.handlers.some(function (h) { return h.name === name && h.fn === listener; })) return;
            control.handlers.push({name: name, fn: listener});
        }});
    Object.defineProperty(objectPrototype, "removeEventListener", {configurable: true, writable: true,
        value: function (type, listener, options) {
            const control = controls.get(this);
            if (!control || control.refused || !listenerOf(control, type))
                return apply(nativeRemove, this, [type, listener, options]);
            apply(detachEvent, this, [type, listener]);
        }});

    // The program hands every event here, its arguments as values.
    function fire(handle, name, values) {
        const control = live.get(handle);
        if (!control) return;
        const wanted = String(name).toLowerCase();
        for (const handler of control.handlers.slice()) {
            if (handler.name !== wanted) continue;
            try {
                if (typeof handler.fn === "function") apply(handler.fn, control.element, values);
                else if (handler.fn && typeof handler.fn.handleEvent === "function")
                    apply(handler.fn.handleEvent, handler.fn, values);
            } catch (e) {
                setTimeout(function () { throw e; });
            }
        }
    }
    Object.defineProperty(window, "__dorivanControlEvent", {value: fire});

    // The program hands each wall command to the page's function through
    // here. The function is called only once the program has said that this
    // call (by its serial) is the one it waits for, and from then on the
    // command counts as given: a call whose answer the program never got (the
    // page went meanwhile) was either given or refused here, never both, so
    // the program gives it again only when it was not.
    function deliver(serial, name, text) {
        let target;
        try {
            target = window[name];
        } catch (e) {
            target = null;
        }
        if (typeof target !== "function") return "absent";
        try {
            ask({op: "display", s: serial});
        } catch (e) {
            return "refused";
        }
        apply(target, window, [text]);
        return "taken";
    }
    Object.defineProperty(window, "__dorivanDisplay", {value: deliver});

    // Where the pictures go is the placement's (ControlPlacement.js).
    const placement = placeControls({controls: controls, live: live, ask: ask, release: release});

    // Controls for elements nobody touches yet, and the end of removed ones.
    function visit(node) {
        if (node.nodeType !== Node.ELEMENT_NODE) return;
        if (node.localName === "object") ensure(node);
        else if (node.localName === "script" && node.hasAttribute("for")) bindScript(node);
        for (const inner of node.querySelectorAll("object, script[for][event]")) visit(inner);
    }
    new MutationObserver(function (records) {
        let removed = false;
        for (const record of records) {
            if (record.type === "attributes") {
                visit(record.target);
                continue;
            }
            for (const node of record.addedNodes) visit(node);
            removed = removed || record.removedNodes.length > 0;
        }
        if (removed)
            for (const control of Array.from(live.values()))
                if (!control.element.isConnected) release(control);
    }).observe(document, {childList: true, subtree: true, attributes: true, attributeFilter: ["classid"]});
})
