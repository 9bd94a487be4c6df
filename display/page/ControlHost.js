// The page's side of the display program's control host, put into the top
// frame of the display page before any of its own script runs. An <object>
// element whose classid is "clsid:<class id>" becomes a control made by the
// program: its members are the element's properties and methods (by name,
// without regard to case, answered synchronously), its events reach handlers
// attached with attachEvent, addEventListener and <script for= event=>
// blocks, and the program shows the control's picture over the part of the
// element's box that the page shows. The program calls this function with the page's key, which every
// request carries: requests without it (another frame) are refused. The key
// lives in this closure and in the request texts alone: it is never a
// property of an object and never passes through a function the page can
// replace, so no setter, toJSON or substitute built-in of the page sees it.
(function (key) {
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
    const endpoint = "dorivan-control:///";

    const controls = new WeakMap();  // element -> its control (or a refusal)
    const live = new Map();          // handle -> control
    const bound = new WeakSet();     // <script for> blocks already attached

    // One synchronous request to the program; its answer, or an Error thrown.
    // The body is {"k":<key>,"r":<request>}, joined as text: the key is
    // hexadecimal digits and dashes, which need no escaping.
    function ask(request) {
        const body = '{"k":"' + key + '","r":' + stringify(request) + "}";
        const xhr = new Request();
        // Stamped with when it was asked: the page waits for the program from then.
        apply(open, xhr, ["POST", endpoint + "?t=" + apply(now, Date, []), false]);
        apply(send, xhr, [body]);
        let answer = null;
        try {
            answer = parse(apply(responseText, xhr, []));
        } catch (e) {
            answer = null;
        }
        if (!answer) throw new Error("the display program did not answer");
        if (!answer.ok) {
            const error = new Error(answer.e);
            error.number = answer.c | 0;
            throw error;
        }
        return answer;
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
        let answer;
        try {
            answer = ask({op: "create", c: clsid, p: params});
        } catch (e) {
            controls.set(element, {refused: true});
            setTimeout(function () { throw e; });
            return null;
        }
        control = {handle: answer.h, element: element, shown: !!answer.w, members: new Map(),
                   events: new Map(), handlers: []};
        for (const name of answer.ev) control.events.set(name.toLowerCase(), name);
        controls.set(element, control);
        live.set(control.handle, control);
        for (const script of document.querySelectorAll("script[for][event]")) bindScript(script);
        hurry();
        schedule();
        return control;
    }

    function release(control) {
        if (!live.delete(control.handle)) return;
        controls.set(control.element, {refused: true});
        try {
            ask({op: "release", h: control.handle});
        } catch (e) {
            // The program has let it go already.
        }
    }

    function member(control, name) {
        const known = control.members.get(name.toLowerCase());
        if (known) return known;
        const answer = ask({op: "get", h: control.handle, n: name});
        if (answer.u) return undefined;
        if (!answer.m) return {value: answer.v};
        const handle = control.handle;
        const method = {fn: function () {
            if (!live.has(handle)) throw new Error("the control was released");
            const values = [];
            for (let i = 0; i < arguments.length; ++i) values[i] = argument(arguments[i]);
            return ask({op: "call", h: handle, n: name, a: values}).v;
        }};
        control.members.set(name.toLowerCase(), method);
        return method;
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
            if (control && !ask({op: "put", h: control.handle, n: name, a: [argument(value)]}).u) return true;
            return Reflect.set(target, name, value, receiver);
        },
        has: function (target, name) {
            return Reflect.has(target, name);
        }
    }));

    function listenerOf(control, type) {
        return typeof type === "string" && control.events.has(type.toLowerCase());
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

    // ---- Where the pictures go. Each shown control's window takes its
    // element's content box, and the page's own hit testing says which parts
    // of that box the page shows: a point belongs to the control when the
    // control's element is at that point (not clipped away by an ancestor,
    // a clip-path or the viewport) and nothing that paints lies above it
    // there. The visible parts go to the program as rectangles, which it
    // makes the window's shape; the rows go in the page's stacking order,
    // bottom first. Everything is in viewport pixels before the view's zoom.
    const elementsFromPoint = Document.prototype.elementsFromPoint;
    const elementFromPoint = Document.prototype.elementFromPoint;
    const boundingRect = Element.prototype.getBoundingClientRect;
    const clientRects = Element.prototype.getClientRects;
    const computedStyle = window.getComputedStyle;
    const contains = Node.prototype.contains;
    const getAnimations = Document.prototype.getAnimations;
    // Elements that paint all of their box, whatever their style says.
    const replaced = new Set(["img", "video", "canvas", "iframe", "embed", "object", "svg", "input", "textarea",
                              "select", "button", "hr", "progress", "meter", "audio"]);
    const kMostRects = 32;         // rectangles per control (the program reads no more)
    const kGrid = 12;              // first look: at most this many points a side
    const kFineStep = 8;           // a clip-path's edge is followed to within this many pixels
    const kMostEdges = 48;         // cell edges a side, at most
    const kBusyBudget = 600;       // hit tests a frame while the page changes
    const kQuietBudget = 24;       // and while it seems still: the round goes on slowly
    let scheduled = false;
    let lastPlaces = "";
    let pageChanged = true;
    let turn = 0;                  // where the round of quiet checks goes on
    let quietCredit = 0;           // hit tests the round may still spend
    const kQuietFrames = 30;       // frames in which nothing moved before the page counts as still
    const kStillMs = 100;          // how often a still page is looked at
    let quietFrames = 0;
    let stillTimer = 0;
    let frameStyles = null;        // computed styles and zooms of this frame
    let frameZooms = null;

    function px(text) {
        const value = parseFloat(text);
        return isFinite(value) ? value : 0;
    }

    function styleOf(element) {
        let style = frameStyles.get(element);
        if (!style) {
            style = apply(computedStyle, window, [element]);
            frameStyles.set(element, style);
        }
        return style;
    }

    // The element's zoom with its ancestors': this view gives an element's
    // boxes in its own zoomed units, and points in the viewport's.
    function zoomOf(element) {
        if (!element || element.nodeType !== Node.ELEMENT_NODE) return 1;
        let zoom = frameZooms.get(element);
        if (zoom === undefined) {
            const own = px(styleOf(element).zoom) || 1;
            zoom = own * zoomOf(element.parentElement);
            frameZooms.set(element, zoom);
        }
        return zoom;
    }

    function viewportBox(element) {
        const r = apply(boundingRect, element, []);
        const z = zoomOf(element);
        return {left: r.left * z, top: r.top * z, right: r.right * z, bottom: r.bottom * z};
    }

    // The part inside the element's borders (where its overflow clips).
    function clientBox(element) {
        const r = apply(boundingRect, element, []);
        const z = zoomOf(element);
        const left = (r.left + element.clientLeft) * z, top = (r.top + element.clientTop) * z;
        return {left: left, top: top, right: left + element.clientWidth * z, bottom: top + element.clientHeight * z};
    }

    function intersect(a, b) {
        return {left: Math.max(a.left, b.left), top: Math.max(a.top, b.top),
                right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom)};
    }

    function empty(r) {
        return !(r.right > r.left && r.bottom > r.top);
    }

    // Whether an element found above a control paints over it at (x, y).
    function paints(element, x, y) {
        const style = styleOf(element);
        if (style.visibility !== "visible" || px(style.opacity) <= 0) return false;
        const box = viewportBox(element);
        // A modal dialog's backdrop is found as the dialog, outside its box.
        if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) return false;
        if (replaced.has(element.localName)) return true;
        // The root's and the body's backgrounds are the canvas's, under everything.
        const root = element === document.documentElement || element === document.body;
        if (!root && (!/^(transparent|rgba\(.*,\s*0\))$/.test(style.backgroundColor) || style.backgroundImage !== "none"))
            return true;
        const inner = clientBox(element);
        if ((x < inner.left || x >= inner.right || y < inner.top || y >= inner.bottom) &&
            (px(style.borderLeftWidth) + px(style.borderTopWidth) + px(style.borderRightWidth) + px(style.borderBottomWidth)) > 0)
            return true;
        for (let node = element.firstChild; node; node = node.nextSibling)
            if (node.nodeType === Node.TEXT_NODE && /\S/.test(node.data)) return true;
        return false;
    }

    // Edges at which what a control's box shows may change: the client
    // boxes of the ancestors that clip `element`.
    function clipEdges(element, xs, ys) {
        for (let a = element.parentElement, depth = 0; a && depth < 64; a = a.parentElement, ++depth) {
            const style = styleOf(a);
            if (style.overflowX === "visible" && style.overflowY === "visible" && style.clipPath === "none") continue;
            const r = style.clipPath === "none" ? clientBox(a) : viewportBox(a);
            xs.push(r.left, r.right);
            ys.push(r.top, r.bottom);
        }
    }

    // What the page shows at (x, y) of the control: 1 its picture, 0 not.
    // Other controls and painting elements seen above it are noted.
    function shows(control, x, y, seen) {
        const top = apply(elementFromPoint, document, [x, y]);
        if (top && (top === control.element || apply(contains, control.element, [top]))) return 1;
        const list = apply(elementsFromPoint, document, [x, y]);
        for (const element of list) {
            if (element === control.element || apply(contains, control.element, [element])) return 1;
            const other = controls.get(element);
            if (other && !other.refused && live.has(other.handle) && other.shown) {
                seen.controls.add(other);
                seen.occluders.add(element);
                return 0;
            }
            if (paints(element, x, y)) {
                seen.occluders.add(element);
                return 0;
            }
        }
        // Content a modal dialog (or an inert ancestor) makes inert is
        // found by no hit test: such a control shows where the boxes
        // around it let it, under whatever the test found above it.
        if (control.inert && control.clips.every(function (r) {
            return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
        })) return 1;
        seen.clipped = true;
        return 0;
    }

    // Whether hit tests pass over the control's element: it is inert.
    function inert(element) {
        try {
            if (element.closest("[inert]")) return true;
            const modal = document.querySelector(":modal");
            return !!modal && !apply(contains, modal, [element]);
        } catch (e) {
            return false;
        }
    }

    // The client boxes of the ancestors whose overflow clips the element.
    function clipBoxes(element) {
        const boxes = [];
        for (let a = element.parentElement, depth = 0; a && depth < 64; a = a.parentElement, ++depth) {
            // The root's and the body's overflow is the viewport's.
            if (a === document.documentElement || a === document.body) continue;
            const style = styleOf(a);
            if (style.overflowX !== "visible" || style.overflowY !== "visible") boxes.push(clientBox(a));
        }
        return boxes;
    }

    function sortedEdges(values, low, high, most) {
        const inside = values.filter(function (v) { return v > low && v < high; }).map(Math.round);
        const edges = Array.from(new Set([Math.round(low), Math.round(high)].concat(inside))).sort(function (a, b) { return a - b; });
        if (edges.length <= most) return edges;
        // Too many: keep both ends and evenly chosen ones between.
        const kept = [];
        for (let i = 0; i < most; ++i) kept.push(edges[Math.round(i * (edges.length - 1) / (most - 1))]);
        return Array.from(new Set(kept));
    }

    function uniform(low, high, step, out) {
        const count = Math.min(kMostEdges, Math.max(1, Math.ceil((high - low) / step)));
        for (let i = 1; i < count; ++i) out.push(low + (high - low) * i / count);
    }

    // The visible parts of a control's box `area` (inside the viewport), as
    // rectangles, and the number of hit tests it took. A first look on a
    // coarse grid finds what lies above or clips; the cells between the
    // edges of those (and, for a clip-path, a fine grid) are then tested one
    // point each.
    function visibleParts(control, area) {
        const seen = {controls: new Set(), occluders: new Set(), clipped: false};
        const w = area.right - area.left, h = area.bottom - area.top;
        const nx = Math.max(1, Math.min(kGrid, Math.ceil(w / 24))), ny = Math.max(1, Math.min(kGrid, Math.ceil(h / 24)));
        let tests = 0, all = true;
        for (let j = 0; j < ny; ++j)
            for (let i = 0; i < nx; ++i) {
                ++tests;
                if (!shows(control, area.left + w * (i + 0.5) / nx, area.top + h * (j + 0.5) / ny, seen)) all = false;
            }
        control.above = seen.controls;
        if (all) return {rects: [[area.left, area.top, w, h]], tests: tests};
        const xs = [], ys = [];
        for (const element of seen.occluders) {
            for (const r of [viewportBox(element), clientBox(element)]) {
                xs.push(r.left, r.right);
                ys.push(r.top, r.bottom);
            }
            clipEdges(element, xs, ys);
        }
        clipEdges(control.element, xs, ys);
        // Shapes that are no boxes (a clip-path, here or above) are followed on a fine grid.
        let curved = styleOf(control.element).clipPath !== "none";
        for (let a = control.element.parentElement; a && !curved; a = a.parentElement) curved = styleOf(a).clipPath !== "none";
        uniform(area.left, area.right, curved ? kFineStep : 24, xs);
        uniform(area.top, area.bottom, curved ? kFineStep : 24, ys);
        const ex = sortedEdges(xs, area.left, area.right, kMostEdges), ey = sortedEdges(ys, area.top, area.bottom, kMostEdges);
        // Each row's runs of visible cells; rows with the same runs join.
        const rects = [];
        let open = [];  // [left, right, top] of rectangles still growing
        for (let j = 0; j + 1 < ey.length; ++j) {
            const y = (ey[j] + ey[j + 1]) / 2;
            const runs = [];
            let start = -1;
            for (let i = 0; i + 1 < ex.length; ++i) {
                ++tests;
                const on = ex[i + 1] > ex[i] && ey[j + 1] > ey[j] && shows(control, (ex[i] + ex[i + 1]) / 2, y, seen);
                if (on && start < 0) start = ex[i];
                if (!on && start >= 0) {
                    runs.push([start, ex[i]]);
                    start = -1;
                }
            }
            if (start >= 0) runs.push([start, ex[ex.length - 1]]);
            const next = [];
            for (const run of runs) {
                const at = open.findIndex(function (o) { return o[0] === run[0] && o[1] === run[1]; });
                if (at >= 0) next.push(open.splice(at, 1)[0]);
                else next.push([run[0], run[1], ey[j]]);
            }
            for (const o of open) rects.push([o[0], o[2], o[1] - o[0], ey[j] - o[2]]);
            open = next;
        }
        for (const o of open) rects.push([o[0], o[2], o[1] - o[0], ey[ey.length - 1] - o[2]]);
        control.above = seen.controls;
        // Too many pieces: the largest are shown, the rest is left to the page.
        if (rects.length > kMostRects) {
            rects.sort(function (a, b) { return b[2] * b[3] - a[2] * a[3]; });
            rects.length = kMostRects;
        }
        return {rects: rects, tests: tests};
    }

    // The control's content box in viewport pixels, or null when the page
    // does not show the element at all.
    function contentBox(control) {
        const element = control.element;
        if (apply(clientRects, element, []).length === 0) return null;
        const style = styleOf(element);
        if (style.visibility !== "visible") return null;
        for (let a = element; a; a = a.parentElement) if (px(styleOf(a).opacity) <= 0) return null;
        const box = viewportBox(element);
        const z = zoomOf(element);
        return {left: box.left + (px(style.borderLeftWidth) + px(style.paddingLeft)) * z,
                top: box.top + (px(style.borderTopWidth) + px(style.paddingTop)) * z,
                right: box.right - (px(style.borderRightWidth) + px(style.paddingRight)) * z,
                bottom: box.bottom - (px(style.borderBottomWidth) + px(style.paddingBottom)) * z};
    }

    // One control's row: [handle, left, top, width, height] when the whole
    // box is shown, with a sixth member, the visible rectangles (four
    // numbers each), when only parts of it are.
    function measure(control, box) {
        control.dirty = false;
        control.tests = 1;
        if (!box) {
            control.above = new Set();
            return [control.handle, 0, 0, 0, 0];
        }
        const x = Math.round(box.left), y = Math.round(box.top);
        const row = [control.handle, x, y, Math.max(0, Math.round(box.right) - x), Math.max(0, Math.round(box.bottom) - y)];
        const view = {left: 0, top: 0, right: document.documentElement.clientWidth || innerWidth,
                      bottom: document.documentElement.clientHeight || innerHeight};
        const area = intersect(box, view);
        if (empty(area)) {
            control.above = new Set();
            row.push([]);
            return row;
        }
        control.inert = inert(control.element);
        control.clips = control.inert ? clipBoxes(control.element) : [];
        const found = visibleParts(control, area);
        control.tests = Math.max(1, found.tests);
        const flat = [];
        for (const r of found.rects) {
            const left = Math.round(r[0]), top = Math.round(r[1]);
            const right = Math.round(r[0] + r[2]), bottom = Math.round(r[1] + r[3]);
            if (right > left && bottom > top) flat.push(left, top, right - left, bottom - top);
        }
        if (!(flat.length === 4 && flat[0] === row[1] && flat[1] === row[2] && flat[2] === row[3] && flat[3] === row[4]))
            row.push(flat);
        return row;
    }

    // Bottom first: page order, except where hit testing saw one control
    // above another.
    function stacked(shown) {
        const below = new Map();  // control -> controls seen below it
        for (const c of shown) below.set(c, 0);
        const after = new Map();
        for (const c of shown)
            for (const o of c.above || [])
                if (below.has(o) && o !== c) {
                    below.set(o, below.get(o) + 1);
                    if (!after.has(c)) after.set(c, []);
                    after.get(c).push(o);
                }
        const order = [];
        const done = new Set();
        while (order.length < shown.length) {
            // The first in page order with nothing left below it; with a
            // circle (the page moved meanwhile), the first in page order.
            let next = shown.find(function (c) { return !done.has(c) && below.get(c) === 0; });
            if (!next) next = shown.find(function (c) { return !done.has(c); });
            done.add(next);
            order.push(next);
            for (const o of after.get(next) || []) below.set(o, below.get(o) - 1);
        }
        return order;
    }

    function moved(row, box, handle) {
        if (!box) return [handle, 0, 0, 0, 0];
        const x = Math.round(box.left), y = Math.round(box.top);
        const next = [handle, x, y, Math.max(0, Math.round(box.right) - x), Math.max(0, Math.round(box.bottom) - y)];
        if (row && row.length > 5 && row[3] > 0) {
            const dx = x - row[1], dy = y - row[2];
            next.push(row[5].map(function (v, i) { return i % 4 === 0 ? v + dx : i % 4 === 1 ? v + dy : v; }));
        }
        return next;
    }

    function inPageOrder(a, b) {
        return a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
    }

    function follow() {
        scheduled = false;
        for (const control of Array.from(live.values()))
            if (!control.element.isConnected) release(control);
        if (live.size === 0) return;
        // Whatever one frame meets, the pictures go on following the page.
        try {
            quietFrames = sendPlaces() ? 0 : quietFrames + 1;
        } finally {
            frameStyles = null;
            frameZooms = null;
            schedule();
        }
    }

    function sendPlaces() {
        frameStyles = new Map();
        frameZooms = new Map();
        let animating = false;
        try {
            animating = apply(getAnimations, document, []).length > 0;
        } catch (e) {
            animating = false;
        }
        const changing = pageChanged || animating;
        pageChanged = false;
        let moving = changing;
        const shown = Array.from(live.values()).filter(function (c) { return c.shown; }).sort(inPageOrder);
        // Boxes are read every frame; the visible parts are found again for
        // a control whose box moved, for every control when the page
        // changed (as far as the frame's budget goes, the rest in the next
        // frames), and otherwise for a few at a time, in turn.
        const boxes = new Map();
        for (const control of shown) {
            const box = contentBox(control);
            boxes.set(control, box);
            const text = box ? [box.left, box.top, box.right, box.bottom].join() : "";
            if (text !== control.boxText || !control.row) {
                control.dirty = true;
                moving = true;
            }
            control.boxText = text;
            if (changing) control.dirty = true;
        }
        // Controls whose parts are found again this frame: those that
        // changed first, as far as the budget goes, then the round.
        let budget = kBusyBudget;
        const count = shown.length;
        // Fewer controls than when the round went on: it starts again.
        if (turn >= count) turn = 0;
        for (let n = 0; n < count && budget > 0; ++n) {
            const control = shown[(turn + n) % count];
            if (!control.dirty) continue;
            control.row = measure(control, boxes.get(control));
            budget -= control.tests;
        }
        if (!shown.some(function (c) { return c.dirty; })) {
            // While the page seems still the round costs kQuietBudget hit
            // tests a frame on the average: a control is looked at again
            // once the frames since have saved what its last look took.
            quietCredit = Math.min(quietCredit + Math.min(budget, kQuietBudget), kBusyBudget);
            for (let n = 0; n < count; ++n) {
                const control = shown[turn];
                const cost = control.tests || 1;
                if (quietCredit < cost) break;
                quietCredit -= cost;
                turn = (turn + 1) % count;
                control.row = measure(control, boxes.get(control));
            }
        }
        // One still waiting for its turn moves with its box meanwhile.
        for (const control of shown)
            if (control.dirty) control.row = moved(control.row, boxes.get(control), control.handle);
        const places = stacked(shown).map(function (c) { return c.row || [c.handle, 0, 0, 0, 0]; });
        const text = stringify(places);
        if (text !== lastPlaces) {
            moving = true;
            lastPlaces = text;
            try {
                ask({op: "place", l: places});
            } catch (e) {
                setTimeout(function () { throw e; });
            }
        }
        return moving;
    }

    // Every frame while anything moves; a page that stayed still for a
    // while is looked at every kStillMs (what moves without telling, as an
    // image that loaded, is followed then), until it changes again.
    function schedule() {
        if (scheduled) return;
        scheduled = true;
        if (quietFrames < kQuietFrames) {
            requestAnimationFrame(follow);
            return;
        }
        stillTimer = setTimeout(function () {
            stillTimer = 0;
            requestAnimationFrame(follow);
        }, kStillMs);
    }

    function hurry() {
        quietFrames = 0;
        if (!stillTimer) return;
        clearTimeout(stillTimer);
        stillTimer = 0;
        scheduled = false;
        schedule();
    }

    // Anything the page changes may move what lies above a control.
    function changed() {
        pageChanged = true;
        hurry();
    }
    new MutationObserver(changed).observe(document, {childList: true, subtree: true, attributes: true,
                                                     characterData: true});
    apply(nativeAdd, document, ["scroll", changed, {capture: true, passive: true}]);
    apply(nativeAdd, window, ["resize", changed, {passive: true}]);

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
