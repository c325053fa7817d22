#!/usr/bin/env python3
"""Writes the stand-in descriptor models into a folder.

The real descriptor networks cannot be downloaded on the build machines, so
these two small ONNX graphs take their place. Each has exactly the real
model's contract and gives deterministic, meaningful descriptors:

  sscd_disc_mixup.onnx         input "image" float [batch_size, 3, 288, 288]
                               output "embedding" float [batch_size, 512]
  dinov2_vitl14_dinohash.onnx  input "image" float [1, 3, 224, 224]
                               output "hash_bits" float [1, 256], in 0..1

Both reduce the picture to a 32 x 32 thumbnail, keep its detail (the
thumbnail minus its local 9 x 9 average, so that overall brightness and
broad gradients do not make different pictures alike), scale it to unit
energy and project it with a fixed orthogonal matrix. Resized or
recompressed copies keep the same thumbnail and land close together;
different pictures are nearly uncorrelated. The SSCD stand-in uses a
luma/chroma thumbnail; the hash stand-in uses the grey plane and passes its
projection through a sigmoid, so thresholding at 0.5 is a random-hyperplane
hash of the thumbnail (near-copies agree on most bits, different pictures on
about half).

Every stand-in carries the metadata property "morvane.stand_in" = "true" so
the program can say plainly that a stand-in is in use, and
"morvane.stand_in_version" = GENERATOR_VERSION: the program stores it with
the descriptors it computes, so descriptors of an older stand-in count as
missing once the stand-ins change. Raise GENERATOR_VERSION with any change
that alters what the models compute; set-up regenerates the models when it
differs from the version it last wrote. A file already in the folder that is
not a stand-in (a real model) is left alone.

Usage: make_standin_models.py OUTPUT_FOLDER
       make_standin_models.py --version
"""

import os
import sys

GENERATOR_VERSION = "2"

if __name__ == "__main__" and sys.argv[1:] == ["--version"]:
    # Answered before the heavy imports: set-up asks on every run.
    print(GENERATOR_VERSION)
    sys.exit(0)

if __name__ == "__main__":
    try:
        import numpy as np  # noqa: F401
        import onnx  # noqa: F401
    except ImportError:
        # A Python of its own on PATH (pyenv, venv) lacks Debian's packages.
        system_python = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system_python) and os.path.exists(system_python):
            os.execv(system_python, [system_python] + sys.argv)
        raise

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
STAND_IN_KEY = "morvane.stand_in"

# ImageNet normalisation of the models' inputs, per channel (red, green, blue).
MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float64)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float64)


def splitmix64_normals(seed, count):
    """Gaussian numbers from a fixed counter-based generator, so the matrices
    do not depend on numpy's random streams."""
    mask = (1 << 64) - 1
    idx = np.arange(count * 2, dtype=np.uint64)
    with np.errstate(over="ignore"):
        z = (idx + np.uint64(seed & mask)) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    u = ((z >> np.uint64(11)).astype(np.float64) + 0.5) / float(1 << 53)
    u1, u2 = u[0::2], u[1::2]
    return np.sqrt(-2.0 * np.log(u1)) * np.cos(2.0 * np.pi * u2)


def orthogonal_projection(seed, rows, cols):
    """A rows x cols matrix with orthonormal columns, the same on every run."""
    g = splitmix64_normals(seed, rows * cols).reshape(rows, cols)
    q, r = np.linalg.qr(g)
    q = q * np.sign(np.diag(r))[np.newaxis, :]
    return q.astype(np.float32)


def detail_nodes(src, dst, prefix):
    """dst = src minus its local 9 x 9 mean (edges average what exists)."""
    return [
        helper.make_node("AveragePool", [src], [prefix + "_local"], kernel_shape=[9, 9], strides=[1, 1],
                         pads=[4, 4, 4, 4], count_include_pad=0),
        helper.make_node("Sub", [src, prefix + "_local"], [dst]),
    ]


def unit_energy_nodes(src, dst, prefix):
    """dst = src / sqrt(mean(src^2) + eps), per picture (axis 1 is the feature
    axis). A picture without detail (flat: only rounding noise is left) gives
    zeros rather than amplified noise."""
    return [
        helper.make_node("Mul", [src, src], [prefix + "_sq"]),
        helper.make_node("ReduceMean", [prefix + "_sq"], [prefix + "_ms"], axes=[1], keepdims=1),
        helper.make_node("Add", [prefix + "_ms", "eps"], [prefix + "_mse"]),
        helper.make_node("Sqrt", [prefix + "_mse"], [prefix + "_rms"]),
        helper.make_node("Div", [src, prefix + "_rms"], [prefix + "_scaled"]),
        helper.make_node("Greater", [prefix + "_ms", "min_energy"], [prefix + "_has_detail"]),
        helper.make_node("Cast", [prefix + "_has_detail"], [prefix + "_gate"], to=TensorProto.FLOAT),
        helper.make_node("Mul", [prefix + "_scaled", prefix + "_gate"], [dst]),
    ]


def finish_model(graph, name, description):
    model = helper.make_model(graph, producer_name="morvane make_standin_models.py",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    model.doc_string = description
    model.model_version = 1
    helper.set_model_props(model, {
        STAND_IN_KEY: "true",
        "morvane.model": name,
        "morvane.stand_in_version": GENERATOR_VERSION,
        "morvane.description": description,
    })
    onnx.checker.check_model(model)
    return model


def sscd_model():
    # Luma and two colour-difference planes; colour counts half, as it carries
    # less of a picture's identity and suffers more from recompression.
    colour = np.array([[0.299, 0.587, 0.114],
                       [-0.169, -0.331, 0.5],
                       [0.5, -0.419, -0.081]], dtype=np.float64)
    colour[1:] *= 0.5
    # The input is (v - mean) / std per channel; fold std back in so the
    # transform acts on the picture's own values (means vanish in the detail).
    weights = (colour * STD[np.newaxis, :]).astype(np.float32).reshape(3, 3, 1, 1)
    features = 3 * 32 * 32
    projection = orthogonal_projection(0x5CCD0001, features, 512)
    nodes = [
        helper.make_node("AveragePool", ["image"], ["thumb"], kernel_shape=[9, 9], strides=[9, 9]),
        helper.make_node("Conv", ["thumb", "colour"], ["planes"], kernel_shape=[1, 1]),
    ]
    nodes += detail_nodes("planes", "detail", "d")
    nodes.append(helper.make_node("Flatten", ["detail"], ["flat"], axis=1))
    nodes += unit_energy_nodes("flat", "unit", "u")
    nodes.append(helper.make_node("MatMul", ["unit", "projection"], ["embedding"]))
    graph = helper.make_graph(
        nodes, "sscd_stand_in",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, ["batch_size", 3, 288, 288])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch_size", 512])],
        initializer=[
            numpy_helper.from_array(weights, "colour"),
            numpy_helper.from_array(np.array([1e-6], dtype=np.float32), "eps"),
            numpy_helper.from_array(np.array([1e-8], dtype=np.float32), "min_energy"),
            numpy_helper.from_array(projection, "projection"),
        ])
    return finish_model(graph, "sscd stand-in",
                        "Stand-in for the SSCD copy-detection model: detail of a 32x32 luma/chroma "
                        "thumbnail at unit energy, projected onto 512 fixed orthonormal directions.")


def dino_model():
    features = 32 * 32
    projection = orthogonal_projection(0xD1A00001, features, 256)
    nodes = [
        # The three planes hold the same grey picture; the first is enough.
        helper.make_node("Slice", ["image", "plane_start", "plane_end", "plane_axis"], ["grey"]),
        helper.make_node("AveragePool", ["grey"], ["thumb"], kernel_shape=[7, 7], strides=[7, 7]),
    ]
    nodes += detail_nodes("thumb", "detail", "d")
    nodes.append(helper.make_node("Flatten", ["detail"], ["flat"], axis=1))
    nodes += unit_energy_nodes("flat", "unit", "u")
    nodes += [
        helper.make_node("MatMul", ["unit", "projection"], ["scores"]),
        helper.make_node("Mul", ["scores", "sharpness"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["hash_bits"]),
    ]
    graph = helper.make_graph(
        nodes, "dinohash_stand_in",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("hash_bits", TensorProto.FLOAT, [1, 256])],
        initializer=[
            numpy_helper.from_array(np.array([0], dtype=np.int64), "plane_start"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "plane_end"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "plane_axis"),
            numpy_helper.from_array(np.array([1e-6], dtype=np.float32), "eps"),
            numpy_helper.from_array(np.array([1e-8], dtype=np.float32), "min_energy"),
            numpy_helper.from_array(projection, "projection"),
            numpy_helper.from_array(np.array([4.0], dtype=np.float32), "sharpness"),
        ])
    return finish_model(graph, "dinohash stand-in",
                        "Stand-in for the DINOv2 hash model: detail of a 32x32 grey thumbnail at unit "
                        "energy, projected onto 256 fixed orthonormal directions and squashed to 0..1; "
                        "thresholding at 0.5 gives a random-hyperplane hash.")


def is_stand_in(path):
    try:
        model = onnx.load(path, load_external_data=False)
    except Exception:
        return False
    return any(p.key == STAND_IN_KEY and p.value == "true" for p in model.metadata_props)


def write_model(model, folder, name):
    path = os.path.join(folder, name)
    if os.path.lexists(path) and not is_stand_in(path):
        print(f"{path}: not a stand-in, left as it is", file=sys.stderr)
        return
    tmp = f"{path}.{os.getpid()}.tmp"
    data = model.SerializeToString()
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    print(f"{path}: stand-in written ({len(data)} bytes)", file=sys.stderr)


def main(argv):
    if len(argv) != 2:
        print("\n".join(__doc__.strip().splitlines()[-2:]), file=sys.stderr)
        return 2
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    write_model(sscd_model(), folder, "sscd_disc_mixup.onnx")
    write_model(dino_model(), folder, "dinov2_vitl14_dinohash.onnx")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
