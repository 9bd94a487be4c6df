// Where the display program's control pictures go: the placement half of the
// page's side of the control host (the bridge, ControlBridge.js, calls this
// function once, as it starts, before any of the page's own script runs).
// Each shown control's window takes its element's content box, and the page
// says which parts of that box it shows: a point belongs to the control when
// the control's element is at that point (not clipped away by an ancestor,
// a clip-path or the viewport) and nothing that paints lies above it there.
// The visible parts go to the program as rectangles, which it makes the
// window's shape; the rows go in the page's stacking order, bottom first.
// Everything is in viewport pixels before the view's zoom.
//
// From the bridge: `controls` (element -> its control, or a refusal),
// `live` (handle -> control), `ask` (one request to the program) and
// `release` (a control whose element left the page goes). It hands back
// `controlMade`, called for each control made.
(function (bridge) {
    "use strict";
    const controls = bridge.controls, live = bridge.live, ask = bridge.ask, release = bridge.release;
    // Kept before the page's own script runs, as the bridge keeps its own.
    const apply = Reflect.apply;
    const stringify = JSON.stringify;
    const nativeAdd = EventTarget.prototype.addEventListener;
    const elementsFromPoint = Document.prototype.elementsFromPoint;
    const elementFromPoint = Document.prototype.elementFromPoint;
    const boundingRect = Element.prototype.getBoundingClientRect;
    const clientRects = Element.prototype.getClientRects;
    const computedStyle = window.getComputedStyle;
    const contains = Node.prototype.contains;
    const getAnimations = Document.prototype.getAnimations;
    const byTagName = Document.prototype.getElementsByTagName;
    const createRange = Document.prototype.createRange;
    const selectNodeContents = Range.prototype.selectNodeContents;
    const rangeRects = Range.prototype.getClientRects;
    const position = Node.prototype.compareDocumentPosition;
    const closest = Element.prototype.closest;
    // Elements that paint all of their box, whatever their style says.
    const replaced = new Set(["img", "video", "canvas", "iframe", "embed", "object", "svg", "input", "textarea",
                              "select", "button", "hr", "progress", "meter", "audio"]);
    const kMostRects = 32;         // rectangles per control (the program reads no more)
    const kGrid = 12;              // first look: at most this many points a side
    const kFineStep = 8;           // a clip-path's edge is followed to within this many pixels
    const kMostEdges = 48;         // cell edges a side, at most
    const kMostElements = 5000;    // elements whose painting is read, at most (in page order)
    const kReadsPerTest = 4;       // elements whose painting is read cost as much as one hit test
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
    let frameParts = null;         // what each element paints, read this frame
    let frameLayers = null;        // where each element paints in the page's order, this frame
    let elements = null;           // every element of the document, in page order (a live list)
    let scene = null;              // the elements that paint, with what they paint, as last read
    let frameRange = null;         // a range over one text node at a time, this frame
    let framePseudo = null;        // the elements a ::before or ::after rule matches (null: any may)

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

    function transparent(style) {
        return /^(transparent|rgba\(.*,\s*0\))$/.test(style.backgroundColor) && style.backgroundImage === "none";
    }

    function inside(r, x, y) {
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    }

    function grown(r, by) {
        return {left: r.left - by, top: r.top - by, right: r.right + by, bottom: r.bottom + by};
    }

    // `outer` without `inner`: up to four rectangles.
    function without(outer, inner, out) {
        const cut = intersect(outer, inner);
        if (empty(cut)) {
            if (!empty(outer)) out.push(outer);
            return;
        }
        const pieces = [{left: outer.left, top: outer.top, right: outer.right, bottom: cut.top},
                        {left: outer.left, top: cut.bottom, right: outer.right, bottom: outer.bottom},
                        {left: outer.left, top: cut.top, right: cut.left, bottom: cut.bottom},
                        {left: cut.right, top: cut.top, right: outer.right, bottom: cut.bottom}];
        for (const piece of pieces) if (!empty(piece)) out.push(piece);
    }

    function scaled(r, z) {
        return {left: r.left * z, top: r.top * z, right: r.right * z, bottom: r.bottom * z};
    }

    function bordersOf(style) {
        return [px(style.borderTopWidth), px(style.borderRightWidth), px(style.borderBottomWidth), px(style.borderLeftWidth)];
    }

    // The box of an element's ::before or ::after, when it paints (null
    // when not). One out of the flow is placed by its offsets in its
    // containing block; one in the flow is somewhere in its element's box,
    // which is taken whole.
    function pseudoBox(element, which, z) {
        const style = apply(computedStyle, window, [element, which]);
        const content = style.content;
        if (!content || content === "none" || content === "normal" || style.display === "none") return null;
        if (style.visibility !== "visible" || px(style.opacity) <= 0) return null;
        const border = bordersOf(style);
        const paintsText = /^["'].*\S.*["']$/.test(content) || /url\(|counter|attr\(|quote/.test(content);
        if (!paintsText && transparent(style) && border[0] + border[1] + border[2] + border[3] <= 0) return null;
        if (style.position !== "absolute" && style.position !== "fixed") return clientBox(element);
        let base = {left: -scrollX * z, top: -scrollY * z};
        if (style.position === "fixed") base = {left: 0, top: 0};
        else
            for (let a = element; a; a = a.parentElement) {
                const s = styleOf(a);
                if (s.position !== "static" || s.transform !== "none") {
                    base = clientBox(a);
                    break;
                }
            }
        const left = base.left + (px(style.left) + px(style.marginLeft)) * z;
        const top = base.top + (px(style.top) + px(style.marginTop)) * z;
        const sized = style.boxSizing === "border-box" ? 0 : 1;
        const width = px(style.width) + sized * (px(style.paddingLeft) + px(style.paddingRight) + border[1] + border[3]);
        const height = px(style.height) + sized * (px(style.paddingTop) + px(style.paddingBottom) + border[0] + border[2]);
        return {left: left, top: top, right: left + width * z, bottom: top + height * z};
    }

    // The outer shadows of a box-shadow text ("rgb(..) 4px 4px 0px 2px, ..."),
    // each as the rectangle its blur and spread reach.
    function shadowBoxes(text, box, z, out) {
        if (!text || text === "none") return;
        for (const one of text.split(/,(?![^(]*\))/)) {
            if (/\binset\b/.test(one) || /rgba\([^)]*,\s*0\)|transparent/.test(one)) continue;
            const lengths = (one.replace(/\([^)]*\)/g, "").match(/-?[\d.]+px/g) || []).map(px);
            if (lengths.length < 2) continue;
            const reach = (Math.max(0, lengths[2] || 0) + (lengths[3] || 0)) * z;
            const r = {left: box.left + lengths[0] * z - reach, top: box.top + lengths[1] * z - reach,
                       right: box.right + lengths[0] * z + reach, bottom: box.bottom + lengths[1] * z + reach};
            if (!empty(r)) out.push(r);
        }
    }

    // The elements that a rule of the page's style sheets for ::before or
    // ::after matches (its selector without the pseudo-element), and <q>
    // with its quotes: only these can have one, and reading a pseudo-
    // element's style costs more than the rest of an element's painting.
    // Null (every element is read) when a sheet cannot be read.
    function pseudoHosts() {
        const selectors = ["q"];
        let whole = true;
        function visit(rules) {
            for (const rule of rules) {
                if (rule.styleSheet) {
                    visit(rule.styleSheet.cssRules);
                } else if (rule.selectorText !== undefined) {
                    if (rule.cssRules && rule.cssRules.length > 0) whole = false;
                    if (/::?(before|after)\b/i.test(rule.selectorText))
                        for (const one of rule.selectorText.split(/,(?![^(]*\))/))
                            if (/::?(before|after)\b/i.test(one)) selectors.push(one.replace(/::?(before|after)\b/gi, "").trim() || "*");
                } else if (rule.cssRules) {
                    visit(rule.cssRules);
                }
            }
        }
        try {
            for (const sheet of Array.from(document.styleSheets).concat(Array.from(document.adoptedStyleSheets || [])))
                visit(sheet.cssRules);
            return whole ? new Set(document.querySelectorAll(selectors.join(","))) : null;
        } catch (e) {
            return null;
        }
    }

    // What an element paints itself, in viewport pixels: `hit`, which the
    // page's hit testing finds as the element (its box where it has a
    // background or is replaced, its borders, its own text by its line
    // boxes, its ::before and ::after), and `marks`, which hit testing passes
    // over (its outline and outer shadows), cut to the boxes that clip the
    // element; `extent` takes them all in.
    function partsOf(element) {
        let parts = frameParts.get(element);
        if (parts) return parts;
        parts = {hit: [], marks: [], extent: null};
        frameParts.set(element, parts);
        const style = styleOf(element);
        if (style.display === "none" || style.visibility === "collapse") return parts;
        const shown = style.visibility === "visible" && px(style.opacity) > 0;
        const z = zoomOf(element);
        const box = viewportBox(element);
        // The root's and the body's backgrounds are the canvas's, under everything.
        const root = element === document.documentElement || element === document.body;
        if (shown && !root) {
            if (replaced.has(element.localName) || !transparent(style)) {
                for (const r of apply(clientRects, element, [])) parts.hit.push(scaled(r, z));
            } else {
                const border = bordersOf(style);
                if (border[0] + border[1] + border[2] + border[3] > 0) without(box, clientBox(element), parts.hit);
            }
        }
        if (shown)
            for (let node = element.firstChild; node; node = node.nextSibling) {
                if (node.nodeType !== Node.TEXT_NODE || !/\S/.test(node.data)) continue;
                if (!frameRange) frameRange = apply(createRange, document, []);
                const range = frameRange;
                apply(selectNodeContents, range, [node]);
                for (const r of apply(rangeRects, range, [])) if (r.width > 0 && r.height > 0) parts.hit.push(scaled(r, z));
            }
        if (!root && (!framePseudo || framePseudo.has(element))) {
            for (const which of ["::before", "::after"]) {
                const r = pseudoBox(element, which, z);
                if (r && !empty(r)) parts.hit.push(r);
            }
        }
        if (shown && !root && box.right > box.left) {
            const width = px(style.outlineWidth);
            if (style.outlineStyle !== "none" && width > 0) {
                const offset = px(style.outlineOffset) * z;
                without(grown(box, offset + width * z), grown(box, offset), parts.marks);
            }
            const shadows = [];
            shadowBoxes(style.boxShadow, box, z, shadows);
            for (const r of shadows) without(r, box, parts.marks);
            if (parts.marks.length > 0) {
                let clip = null;
                for (const c of clipBoxes(element)) clip = clip ? intersect(clip, c) : c;
                if (clip) parts.marks = parts.marks.map(function (r) { return intersect(r, clip); }).filter(function (r) { return !empty(r); });
            }
        }
        for (const r of parts.hit.concat(parts.marks))
            parts.extent = parts.extent ? {left: Math.min(parts.extent.left, r.left), top: Math.min(parts.extent.top, r.top),
                                           right: Math.max(parts.extent.right, r.right),
                                           bottom: Math.max(parts.extent.bottom, r.bottom)}
                                        : r;
        return parts;
    }

    // Whether an element found above a control paints over it at (x, y).
    // A modal dialog's backdrop is found as the dialog, outside all it paints.
    function paints(element, x, y) {
        return partsOf(element).hit.some(function (r) { return inside(r, x, y); });
    }

    // Where an element paints among the others of the stacking context
    // `context`: [layer, z-index, the element that stands for it there].
    // Layers as the page paints them: stacking contexts of negative
    // z-index, blocks, floats, inline content, positioned boxes and
    // contexts of z-index 0, those of positive z-index.
    function layerIn(chain, from) {
        for (let i = from; i < chain.length; ++i) {
            const s = styleOf(chain[i]);
            if (!forms(chain[i], s)) continue;
            const z = s.zIndex === "auto" ? 0 : px(s.zIndex);
            return [z < 0 ? 0 : z === 0 ? 4 : 5, z, chain[i]];
        }
        for (let i = chain.length - 1; i >= from; --i)
            if (styleOf(chain[i]).position !== "static") return [4, 0, chain[i]];
        const own = chain[chain.length - 1], s = styleOf(own);
        return [s.float !== "none" ? 2 : /^inline/.test(s.display) ? 3 : 1, 0, own];
    }

    // Whether the element forms a stacking context of its own.
    function forms(element, s) {
        if (element === document.documentElement) return true;
        if (s.position === "fixed" || s.position === "sticky") return true;
        if (s.zIndex !== "auto" && s.position !== "static") return true;
        if (s.zIndex !== "auto" && element.parentElement && /flex|grid/.test(styleOf(element.parentElement).display)) return true;
        return px(s.opacity) < 1 || s.transform !== "none" || s.filter !== "none" || s.isolation === "isolate" ||
               (s.mixBlendMode || "normal") !== "normal" || s.clipPath !== "none" || /paint|layout|strict|content/.test(s.contain || "");
    }

    function chainOf(element) {
        let chain = frameLayers.get(element);
        if (!chain) {
            chain = [];
            for (let a = element; a; a = a.parentElement) chain.push(a);
            chain.reverse();
            frameLayers.set(element, chain);
        }
        return chain;
    }

    // Whether the element is in the top layer (a modal dialog, a popover,
    // the full screen's), over everything else of the page.
    function inTopLayer(element) {
        for (const selector of [":modal", ":popover-open", ":fullscreen"]) {
            try {
                if (apply(closest, element, [selector])) return true;
            } catch (e) {
                // A selector this view does not know: nothing it names is there.
            }
        }
        return false;
    }

    // Whether `other` paints after `element` in the page's order.
    function paintsAfter(element, other) {
        const topOther = inTopLayer(other), topOwn = inTopLayer(element);
        if (topOther !== topOwn) return topOther;
        const a = chainOf(element), b = chainOf(other);
        let common = 0;
        while (common < a.length && common < b.length && a[common] === b[common]) ++common;
        // One inside the other: an element's box is under what it holds.
        if (common === a.length || common === b.length) return false;
        let context = common - 1;
        while (context > 0 && !forms(a[context], styleOf(a[context]))) --context;
        const ka = layerIn(a, context + 1), kb = layerIn(b, context + 1);
        if (ka[0] !== kb[0]) return kb[0] > ka[0];
        if (ka[1] !== kb[1]) return kb[1] > ka[1];
        if (ka[2] === kb[2]) {
            // In one positioned box: blocks, then floats, then inline content.
            const la = layerIn(a, a.length - 1), lb = layerIn(b, b.length - 1);
            if (la[0] !== lb[0] && la[0] < 4 && lb[0] < 4) return lb[0] > la[0];
            return !!(apply(position, element, [other]) & Node.DOCUMENT_POSITION_FOLLOWING);
        }
        return !!(apply(position, ka[2], [kb[2]]) & Node.DOCUMENT_POSITION_FOLLOWING);
    }

    // What lies above the control within `area`, from the page's layout:
    // the elements after it in paint order whose painting meets the area.
    // Their pieces in the area (`rects`), what of them hit testing passes
    // over (`marks`, with their element), and the elements read.
    function layoutAbove(control, area) {
        const found = {rects: [], marks: [], read: 0};
        if (!scene) {
            // Read once for the looks of the frames after, until the page
            // changes or the quiet round comes round again.
            scene = [];
            framePseudo = pseudoHosts();
            if (!elements) elements = apply(byTagName, document, ["*"]);
            const count = Math.min(elements.length, kMostElements);
            for (let i = 0; i < count; ++i) {
                const parts = partsOf(elements[i]);
                if (parts.extent) scene.push([elements[i], parts]);
            }
            found.read = count;
            framePseudo = null;
        }
        for (const [element, parts] of scene) {
            if (empty(intersect(parts.extent, area))) continue;
            if (element === control.element || apply(contains, element, [control.element]) ||
                apply(contains, control.element, [element])) continue;
            if (!paintsAfter(control.element, element)) continue;
            for (const r of parts.hit) {
                const piece = intersect(r, area);
                if (!empty(piece)) found.rects.push(piece);
            }
            for (const r of parts.marks) {
                const piece = intersect(r, area);
                if (empty(piece)) continue;
                found.rects.push(piece);
                found.marks.push({rect: piece, element: element});
            }
        }
        return found;
    }

    // Whether what hit testing passes over paints above the control at (x, y).
    function marked(control, x, y, seen) {
        for (const mark of control.marks || [])
            if (inside(mark.rect, x, y)) {
                seen.occluders.add(mark.element);
                return true;
            }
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
        if (top && (top === control.element || apply(contains, control.element, [top]))) return marked(control, x, y, seen) ? 0 : 1;
        const list = apply(elementsFromPoint, document, [x, y]);
        for (const element of list) {
            if (element === control.element || apply(contains, control.element, [element]))
                return marked(control, x, y, seen) ? 0 : 1;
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
        if (control.inert && control.clips.every(function (r) { return inside(r, x, y); }))
            return marked(control, x, y, seen) ? 0 : 1;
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

    // The cell edges between `low` and `high`: every one of `values` there
    // (evenly chosen ones when too many), and the gaps between them cut
    // into steps of at most `step` as far as kMostEdges allows.
    function edgesOf(values, low, high, step) {
        let kept = Array.from(new Set([Math.round(low), Math.round(high)].concat(values.filter(function (v) {
            return v > low && v < high;
        }).map(Math.round)))).sort(function (a, b) { return a - b; });
        if (kept.length > kMostEdges) {
            const thinned = [];
            for (let i = 0; i < kMostEdges; ++i) thinned.push(kept[Math.round(i * (kept.length - 1) / (kMostEdges - 1))]);
            kept = Array.from(new Set(thinned));
        }
        const wanted = [];
        let total = 0;
        for (let i = 0; i + 1 < kept.length; ++i) {
            wanted.push(Math.max(0, Math.ceil((kept[i + 1] - kept[i]) / step) - 1));
            total += wanted[i];
        }
        const share = total > kMostEdges - kept.length ? Math.max(0, kMostEdges - kept.length) / total : 1;
        const edges = [];
        for (let i = 0; i < kept.length; ++i) {
            edges.push(kept[i]);
            if (i + 1 >= kept.length) break;
            const n = Math.floor(wanted[i] * share);
            for (let k = 1; k <= n; ++k) {
                const v = Math.round(kept[i] + (kept[i + 1] - kept[i]) * k / (n + 1));
                if (v > edges[edges.length - 1] && v < kept[i + 1]) edges.push(v);
            }
        }
        return edges;
    }

    // The visible parts of a control's box `area` (inside the viewport), as
    // rectangles, and the number of hit tests it took (with the elements
    // read, kReadsPerTest to a test). What the page's layout puts above
    // the control gives the edges of the cells, so that each piece of it,
    // however small, holds a cell; a first look on a coarse grid finds what
    // clips the control or lies above it besides. Each cell between the
    // edges (and, for a clip-path, a fine grid) is then tested at one point.
    function visibleParts(control, area) {
        const seen = {controls: new Set(), occluders: new Set(), clipped: false};
        const layout = layoutAbove(control, area);
        control.marks = layout.marks;
        const w = area.right - area.left, h = area.bottom - area.top;
        const nx = Math.max(1, Math.min(kGrid, Math.ceil(w / 24))), ny = Math.max(1, Math.min(kGrid, Math.ceil(h / 24)));
        let tests = Math.ceil(layout.read / kReadsPerTest), all = true;
        for (let j = 0; j < ny; ++j)
            for (let i = 0; i < nx; ++i) {
                ++tests;
                if (!shows(control, area.left + w * (i + 0.5) / nx, area.top + h * (j + 0.5) / ny, seen)) all = false;
            }
        control.above = seen.controls;
        if (all && layout.rects.length === 0) return {rects: [[area.left, area.top, w, h]], tests: tests};
        const xs = [], ys = [];
        for (const r of layout.rects) {
            xs.push(r.left, r.right);
            ys.push(r.top, r.bottom);
        }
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
        const ex = edgesOf(xs, area.left, area.right, curved ? kFineStep : 24);
        const ey = edgesOf(ys, area.top, area.bottom, curved ? kFineStep : 24);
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
            frameParts = null;
            frameLayers = null;
            frameRange = null;
            schedule();
        }
    }

    function sendPlaces() {
        frameStyles = new Map();
        frameZooms = new Map();
        frameParts = new Map();
        frameLayers = new Map();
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
        // What the page paints is read again once anything moved.
        if (moving) scene = null;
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
                // A new round reads the page's painting anew.
                if (turn === 0) scene = null;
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

    return {
        // A control was made: its place is followed from the next frame on.
        controlMade: function () {
            hurry();
            schedule();
        }
    };
})
